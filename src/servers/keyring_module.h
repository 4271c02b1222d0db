#pragma once
// The calls between the credentials library and the keyring module it
// loads: plain C, so that nothing but values crosses between the two. No
// call throws; each says in its answer how it ended. Every call is bounded
// by its wait: it gives up at the time-out, and at once when the wake
// descriptor becomes readable (an interrupted program), instead of waiting
// for the keyring or for someone to answer an unlock prompt.

#ifdef __cplusplus
extern "C" {
#endif

enum bf_keyring_end {
    BF_KEYRING_DONE = 0,     // found, stored or removed
    BF_KEYRING_ABSENT,       // nothing stored under the key (or nothing to remove)
    BF_KEYRING_LOCKED,       // held but locked: never unlocked from here, as that waits on a prompt
    BF_KEYRING_UNAVAILABLE,  // no keyring answers on the session bus
    BF_KEYRING_FAILED,       // the keyring answered with an error; the message has its words
    BF_KEYRING_TIMED_OUT,    // no answer within the time-out
    BF_KEYRING_INTERRUPTED,  // the wake descriptor became readable
};

struct bf_keyring_wait {
    int timeout_ms;  // for the whole call
    int wake_fd;     // ends the wait once readable; -1 for none
};

struct bf_keyring_answer {
    int end;        // an enum bf_keyring_end
    char* value;    // the secret found by a lookup, or null
    char* message;  // the keyring's own words (a failure), or null
};

struct bf_keyring_module {
    unsigned abi;  // BF_KEYRING_ABI
    // BF_KEYRING_DONE when a keyring answers on the session bus now;
    // otherwise BF_KEYRING_UNAVAILABLE, or BF_KEYRING_INTERRUPTED.
    int (*available)(const struct bf_keyring_wait* wait);
    struct bf_keyring_answer (*lookup)(const char* key, const char* kind, const struct bf_keyring_wait* wait);
    // Stores `value` under key and kind in the default collection.
    struct bf_keyring_answer (*store)(const char* key, const char* kind, const char* label, const char* value,
                                      const struct bf_keyring_wait* wait);
    struct bf_keyring_answer (*clear)(const char* key, const char* kind, const struct bf_keyring_wait* wait);
    // Wipes the value and frees what an answer holds.
    void (*release)(struct bf_keyring_answer* answer);
};

#define BF_KEYRING_ABI 1u
#define BF_KEYRING_ENTRY "bf_keyring_module_v1"
const struct bf_keyring_module* bf_keyring_module_v1(void);

#ifdef __cplusplus
}
#endif
