// What an SFTP server sends. The bytes are what a channel received: each
// framed reply goes to the readers the batched work and the single-file
// calls use (attributes, status texts, a handle, a listing's names and the
// link counts in its long names), and a run of NAME replies is taken as one
// listing is, bounded as listings are: it must end at its bound, at a reply
// without names or at the end, never grow past it.
#include "fuzz_support.hpp"
#include "ssh/remote_facts.hpp"
#include "ssh/sftp_codec.hpp"
#include "ssh/sftp_wire.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

namespace {

constexpr std::size_t LISTING_BOUND = 5000;

struct Stop {};

// One reply's fields (after the id) through the single-file readers.
void single_file_readers(const std::string& body, const std::string& name) {
    try {
        (void)bf::parse_attrs(body);
    } catch (const bf::SftpIOError&) {
    }
    (void)bf::status_message(body);
    (void)bf::handle_in(body);
    try {
        bf::throw_status(body, "SFTP write");
    } catch (const bf::SftpIOError&) {
    }
    try {
        (void)bf::links_in_listing(body, name);
    } catch (const bf::SftpIOError&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    bf::fuzz::Input in(data, size);
    const std::string name = in.text();  // the entry looked for in a listing
    const std::string_view received = in.rest();
    (void)bf::links_of_long_name(received.substr(0, 256));

    std::vector<bf::DirEntry> entries;
    std::size_t listed = 0;
    bool listing = true;
    for (std::size_t pos = 0; pos < received.size();) {
        bf::FramedReply r;
        if (bf::frame_reply(received.substr(pos), bf::MAX_PACKET, r) != bf::Framing::whole) break;
        pos += r.size;
        if (r.fields.size() < 4) continue;
        const std::string body(r.fields.substr(4));
        single_file_readers(body, name);
        if (!listing) continue;
        bf::Fields f(r.fields.substr(4));
        try {
            if (r.type == bf::FXP_NAME) {
                const std::uint32_t count = bf::take_names(f, entries, [&](const bf::DirEntry&) {
                    if (++listed > LISTING_BOUND) throw Stop{};
                });
                if (count == 0) listing = false;
            } else if (r.type == bf::FXP_STATUS) {
                (void)bf::status_of(f);
                listing = false;
            } else if (r.type == bf::FXP_ATTRS) {
                (void)bf::read_entry(f);
            }
        } catch (const bf::SftpIOError&) {
            listing = false;
        } catch (const Stop&) {
            listing = false;
        }
        if (entries.size() > LISTING_BOUND) {
            std::cerr << "property broken: a listing grew past its bound\n";
            std::abort();
        }
    }
    return 0;
}
