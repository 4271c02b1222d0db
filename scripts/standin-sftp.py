#!/usr/bin/env python3
"""A stand-in SFTP server (version 3, on standard input and output) whose
listings misbehave, for the tests: run as the sftp subsystem of a test sshd.

What a directory lists depends on its last path component:
  endless        full NAME replies (1000 new names each), never the end
  endless-slow   one new name per reply, a reply every 50 ms, never the end
  empty-names    NAME replies holding no names, never the end
  anything else  one file "a", then the end
A directory whose last path component starts with "few-handles" is refused
(a failure status) while 4 handles are open, as by a server out of them.
Closing a listing's handle is answered as its last path component says:
  close-fails    with a failure status
  close-cut      never: the server ends there, as one that crashed
Two names are files, whose size as STAT, LSTAT and FSTAT give it is not what
their reads find, as when a file changes while it is read:
  grown          said to hold 1000 bytes, read as FILE_LENGTH
  shrunk         said to hold 3 * FILE_LENGTH bytes, read as FILE_LENGTH
Their content is FILE_CONTENT. Every other path is a directory to STAT and
LSTAT; REALPATH gives the path back; other requests are refused
(OP_UNSUPPORTED).

The first argument names a log file: "<mode> listing" is written there when a
misbehaving listing is first answered, "closed" when the client closes the
channel.

With "--stall-after N SERVER" after the log file it is a real SFTP server
(the program SERVER) that stops answering: the first N requests after INIT
go to SERVER and its replies back; later ones are read and never answered
("stalled" is logged once). A server whose disk hung, say.

With "--rules FILE SERVER" after the log file it is a real SFTP server
(SERVER) whose replies are changed as FILE says, read again whenever it
changes. Each line of FILE (blank ones and those starting with "#" aside):
  REQUEST ACTION [ARGUMENT] [PATH]
REQUEST names a request type (READDIR, OPEN, EXTENDED ...); PATH, when
given, limits the rule to requests about a path holding it (for a request
on a handle: the path it was opened with). The first rule that matches a
reply changes it:
  retype TYPE    the reply has type TYPE (a name or a number), its bytes
                 as they were (INIT: a STATUS of failure, "refused here",
                 of type TYPE in place of VERSION)
  misnumber      the reply carries the id of no request
  pad N          N bytes more at the reply's end (its length says so; INIT:
                 the VERSION)
  trickle S      the reply goes out one byte every S seconds
  target N       a NAME of one entry, N bytes long (a READLINK's target)
  withhold       never answered
  cut            the server ends as the request comes, before it is
                 carried out (its channel closes)
  cut-after      the server ends once the request is carried out, before
                 its answer goes out
"applied <REQUEST> <ACTION>" is logged the first time each rule applies.
"""
import os
import struct
import subprocess
import sys
import threading
import time

FXP_INIT, FXP_VERSION = 1, 2
FXP_OPEN, FXP_CLOSE, FXP_READ, FXP_LSTAT, FXP_FSTAT, FXP_OPENDIR, FXP_READDIR = 3, 4, 5, 7, 8, 11, 12
FXP_REALPATH, FXP_STAT = 16, 17
FXP_STATUS, FXP_HANDLE, FXP_DATA, FXP_NAME, FXP_ATTRS = 101, 102, 103, 104, 105
FX_OK, FX_EOF, FX_FAILURE, FX_OP_UNSUPPORTED = 0, 1, 4, 8
ATTR_SIZE, ATTR_PERMISSIONS, ATTR_ACMODTIME = 0x1, 0x4, 0x8

FILE_LENGTH = 3000
FILE_CONTENT = (b"0123456789abcdef" * FILE_LENGTH)[:FILE_LENGTH]
STATED_SIZE = {"grown": 1000, "shrunk": 3 * FILE_LENGTH}
FEW_HANDLES = 4

log_path = sys.argv[1] if len(sys.argv) > 1 else None
inp = sys.stdin.buffer
out = sys.stdout.buffer


def note(text):
    if log_path:
        with open(log_path, "a") as f:
            f.write(text + "\n")


def s(b):
    return struct.pack(">I", len(b)) + b


def packet(kind, body):
    return struct.pack(">IB", len(body) + 1, kind) + body


def status(rid, code):
    return packet(FXP_STATUS, struct.pack(">II", rid, code) + s(b"") + s(b""))


def attrs(mode, size=0):
    return struct.pack(">IQIII", ATTR_SIZE | ATTR_PERMISSIONS | ATTR_ACMODTIME, size, mode, 0, 0)


def entry(name):
    longname = b"-rw-r--r--    1 u g 0 Jan  1 00:00 " + name
    return s(name) + s(longname) + attrs(0o100644)


def read_exact(n):
    data = b""
    while len(data) < n:
        got = inp.read(n - len(data))
        if not got:
            return None
        data += got
    return data


handles = {}  # handle -> [mode, names given so far, noted]
counter = 0
handle_count = 0  # handles given so far: each name is new


def new_handle(state):
    global handle_count
    handle_count += 1
    h = b"h%d" % handle_count
    handles[h] = state
    return h


def readdir(rid, h):
    global counter
    state = handles.get(h)
    if state is None:
        return status(rid, FX_EOF)
    mode = state[0]
    if mode in ("endless", "endless-slow", "empty-names") and not state[2]:
        state[2] = True
        note(mode + " listing")
    if mode == "endless":
        names = []
        for _ in range(1000):
            counter += 1
            names.append(entry(b"f%d" % counter))
        return packet(FXP_NAME, struct.pack(">II", rid, len(names)) + b"".join(names))
    if mode == "endless-slow":
        time.sleep(0.05)
        counter += 1
        return packet(FXP_NAME, struct.pack(">II", rid, 1) + entry(b"f%d" % counter))
    if mode == "empty-names":
        return packet(FXP_NAME, struct.pack(">II", rid, 0))
    if state[1] == 0:
        state[1] = 1
        return packet(FXP_NAME, struct.pack(">II", rid, 1) + entry(b"a"))
    return status(rid, FX_EOF)


def path_of(body):
    (n,) = struct.unpack(">I", body[:4])
    return body[4:4 + n].rstrip(b"/")


def file_attrs(name):
    return attrs(0o100644, STATED_SIZE[name]) if name in STATED_SIZE else attrs(0o040755)


def answer(kind, rid, body):
    if kind == FXP_OPEN:
        name = os.path.basename(path_of(body)).decode(errors="replace")
        if name not in STATED_SIZE:
            return status(rid, FX_OP_UNSUPPORTED)
        h = new_handle([name, 0, False])
        return packet(FXP_HANDLE, struct.pack(">I", rid) + s(h))
    if kind in (FXP_READ, FXP_FSTAT):
        (n,) = struct.unpack(">I", body[:4])
        state = handles.get(body[4:4 + n])
        if state is None or state[0] not in STATED_SIZE:
            return status(rid, FX_OP_UNSUPPORTED)
        if kind == FXP_FSTAT:
            return packet(FXP_ATTRS, struct.pack(">I", rid) + file_attrs(state[0]))
        offset, length = struct.unpack(">QI", body[4 + n:4 + n + 12])
        data = FILE_CONTENT[offset:offset + length]
        if not data:
            return status(rid, FX_EOF)
        return packet(FXP_DATA, struct.pack(">I", rid) + s(data))
    if kind == FXP_OPENDIR:
        (n,) = struct.unpack(">I", body[:4])
        path = body[4:4 + n].rstrip(b"/")
        if os.path.basename(path).startswith(b"few-handles") and len(handles) >= FEW_HANDLES:
            return status(rid, FX_FAILURE)
        h = new_handle([os.path.basename(path).decode(errors="replace"), 0, False])
        return packet(FXP_HANDLE, struct.pack(">I", rid) + s(h))
    if kind == FXP_READDIR:
        (n,) = struct.unpack(">I", body[:4])
        return readdir(rid, body[4:4 + n])
    if kind == FXP_CLOSE:
        (n,) = struct.unpack(">I", body[:4])
        state = handles.pop(body[4:4 + n], None)
        if state is not None and state[0] == "close-cut":
            note("cut at a close")
            os._exit(0)
        if state is not None and state[0] == "close-fails":
            return status(rid, FX_FAILURE)
        return status(rid, FX_OK)
    if kind in (FXP_STAT, FXP_LSTAT):
        name = os.path.basename(path_of(body)).decode(errors="replace")
        return packet(FXP_ATTRS, struct.pack(">I", rid) + file_attrs(name))
    if kind == FXP_REALPATH:
        (n,) = struct.unpack(">I", body[:4])
        path = body[4:4 + n] or b"/"
        return packet(FXP_NAME, struct.pack(">II", rid, 1) + s(path) + s(path) + attrs(0o040755))
    return status(rid, FX_OP_UNSUPPORTED)


def relay(limit, server):
    child = subprocess.Popen([server], stdin=subprocess.PIPE, stdout=subprocess.PIPE, bufsize=0)

    def replies():
        while True:
            data = child.stdout.read(65536)
            if not data:
                return
            try:
                out.write(data)
                out.flush()
            except (BrokenPipeError, OSError):
                return

    threading.Thread(target=replies, daemon=True).start()
    count = 0
    while True:
        head = read_exact(5)
        if head is None:
            break
        length, kind = struct.unpack(">IB", head)
        body = read_exact(length - 1)
        if body is None:
            break
        if kind != FXP_INIT:
            count += 1
        if count > limit:
            if count == limit + 1:
                note("stalled")
            continue
        child.stdin.write(head + body)
        child.stdin.flush()
    child.stdin.close()
    child.wait()
    note("closed")


TYPE_NAMES = {"INIT": 1, "VERSION": 2, "OPEN": 3, "CLOSE": 4, "READ": 5, "WRITE": 6, "LSTAT": 7, "FSTAT": 8,
              "SETSTAT": 9, "FSETSTAT": 10, "OPENDIR": 11, "READDIR": 12, "REMOVE": 13, "MKDIR": 14, "RMDIR": 15,
              "REALPATH": 16, "STAT": 17, "RENAME": 18, "READLINK": 19, "SYMLINK": 20, "STATUS": 101,
              "HANDLE": 102, "DATA": 103, "NAME": 104, "ATTRS": 105, "EXTENDED": 200, "EXTENDED_REPLY": 201}
HANDLE_REQUESTS = {4, 5, 6, 8, 10, 12}  # CLOSE READ WRITE FSTAT FSETSTAT READDIR
NO_ARGUMENT = ("withhold", "misnumber", "cut", "cut-after")


def type_of(word):
    return TYPE_NAMES[word] if word in TYPE_NAMES else int(word)


class Rules:
    """The rules of FILE, read again when it changes."""

    def __init__(self, path):
        self.path = path
        self.stamp = None
        self.rules = []
        self.noted = set()

    def current(self):
        try:
            stamp = os.stat(self.path).st_mtime_ns
        except OSError:
            stamp = None
        if stamp != self.stamp:
            self.stamp = stamp
            self.rules = []
            try:
                with open(self.path) as f:
                    lines = f.read().splitlines()
            except OSError:
                lines = []
            for line in lines:
                words = line.split()
                if not words or words[0].startswith("#"):
                    continue
                request, action, rest = type_of(words[0]), words[1], words[2:]
                argument = rest.pop(0) if action not in NO_ARGUMENT and rest else None
                self.rules.append((request, action, argument, rest[0] if rest else None, line))
        return self.rules

    def find(self, kind, path, coming=False):
        """The rule for a reply, or with `coming` for the request as it comes."""
        for rule in self.current():
            request, action, argument, where, line = rule
            if (action == "cut") != coming:
                continue
            if request == kind and (where is None or where.encode() in path):
                if line not in self.noted:
                    self.noted.add(line)
                    note("applied %s %s" % (line.split()[0], action))
                return rule
        return None


def changing_relay(rules_path, server):
    child = subprocess.Popen([server], stdin=subprocess.PIPE, stdout=subprocess.PIPE, bufsize=0)
    rules = Rules(rules_path)
    lock = threading.Lock()
    asked = {}  # request id -> (kind, path)
    handle_paths = {}

    def child_read(n):
        data = b""
        while len(data) < n:
            got = child.stdout.read(n - len(data))
            if not got:
                return None
            data += got
        return data

    def send(data, pause=0.0):
        if pause <= 0:
            out.write(data)
            out.flush()
            return
        for i in range(len(data)):
            out.write(data[i:i + 1])
            out.flush()
            time.sleep(pause)

    def replies():
        while True:
            head = child_read(5)
            if head is None:
                return
            length, kind = struct.unpack(">IB", head)
            body = child_read(length - 1)
            if body is None:
                return
            if kind == FXP_VERSION:
                rule = rules.find(FXP_INIT, b"")
                if rule is not None and rule[1] == "retype":
                    kind = type_of(rule[2])
                    body = struct.pack(">II", 0, 4) + s(b"refused here") + s(b"")
                    head = struct.pack(">IB", len(body) + 1, kind)
                elif rule is not None and rule[1] == "pad":
                    body += b"\0" * int(rule[2])
                    head = struct.pack(">IB", len(body) + 1, kind)
                send(head + body)
                continue
            if len(body) < 4:
                send(head + body)
                continue
            (rid,) = struct.unpack(">I", body[:4])
            with lock:
                request, path = asked.pop(rid, (None, b""))
            if request in (FXP_OPEN, FXP_OPENDIR) and kind == FXP_HANDLE:
                (n,) = struct.unpack(">I", body[4:8])
                with lock:
                    handle_paths[body[8:8 + n]] = path
            rule = rules.find(request, path) if request is not None else None
            pause = 0.0
            if rule is not None:
                _, action, argument, _, _ = rule
                if action == "withhold":
                    continue
                if action == "cut-after":
                    os._exit(0)
                if action == "retype":
                    kind = type_of(argument)
                elif action == "pad":
                    body += b"\0" * int(argument)
                elif action == "misnumber":
                    body = struct.pack(">I", rid ^ 0x40000000) + body[4:]
                elif action == "trickle":
                    pause = float(argument)
                elif action == "target":
                    kind = FXP_NAME
                    body = body[:4] + struct.pack(">I", 1) + s(b"x" * int(argument)) + s(b"") + struct.pack(">I", 0)
            try:
                send(struct.pack(">IB", len(body) + 1, kind) + body, pause)
            except (BrokenPipeError, OSError):
                return

    threading.Thread(target=replies, daemon=True).start()
    while True:
        head = read_exact(5)
        if head is None:
            break
        length, kind = struct.unpack(">IB", head)
        body = read_exact(length - 1)
        if body is None:
            break
        if kind != FXP_INIT and len(body) >= 8:
            (rid, n) = struct.unpack(">II", body[:8])
            first = body[8:8 + n]
            if kind in HANDLE_REQUESTS:
                with lock:
                    path = handle_paths.get(first, b"")
                    if kind == FXP_CLOSE:
                        handle_paths.pop(first, None)
            elif kind == 200 and len(body) >= 12 + n:
                # An extension: the path it is about follows its name.
                (m,) = struct.unpack(">I", body[8 + n:12 + n])
                path = body[12 + n:12 + n + m]
            else:
                path = first
            with lock:
                asked[rid] = (kind, path)
            if rules.find(kind, path, coming=True) is not None:
                os._exit(0)
        child.stdin.write(head + body)
        child.stdin.flush()
    child.stdin.close()
    child.wait()
    note("closed")


def main():
    if len(sys.argv) > 4 and sys.argv[2] == "--stall-after":
        return relay(int(sys.argv[3]), sys.argv[4])
    if len(sys.argv) > 4 and sys.argv[2] == "--rules":
        return changing_relay(sys.argv[3], sys.argv[4])
    while True:
        head = read_exact(5)
        if head is None:
            break
        length, kind = struct.unpack(">IB", head)
        body = read_exact(length - 1)
        if body is None:
            break
        if kind == FXP_INIT:
            reply = packet(FXP_VERSION, struct.pack(">I", 3))
        else:
            (rid,) = struct.unpack(">I", body[:4])
            reply = answer(kind, rid, body[4:])
        try:
            out.write(reply)
            out.flush()
        except (BrokenPipeError, OSError):
            break
    note("closed")


main()
