#!/usr/bin/python3
# A stand-in SSH server on asyncssh (Debian's python3-asyncssh) for the
# tests: commands run by bash as the account, files through asyncssh's own
# SFTP server. It can answer late, as a slow or overloaded server does:
#
#   --late-exec S       the answer to "exec" comes S seconds late (the
#                       command itself starts only then)
#   --late-subsystem S  likewise the answer to "subsystem"
#   --late-open S       the confirmation of a session channel comes S
#                       seconds late, after the first --on-time-opens
#                       channels of a connection (the login's own checks)
#   --no-exit-status    a command's channel is closed when it ends, with no
#                       exit status (nor signal) sent, as some servers do
#   --exit-statuses L   a command's channel ends with the exit statuses of
#                       the comma-separated list L, sent in that order,
#                       instead of its own (3,0: a second status after the
#                       first; 4294967295: the largest a status can be)
#   --no-line-editor    a terminal is granted without asyncssh's line
#                       editor: a command reads Ctrl-D as a byte like any
#                       other, and only the channel's EOF ends its input
#   --disconnect-on T   once a command writes the text T, or an SFTP write
#                       carries it, the server ends the whole connection
#                       (SSH_MSG_DISCONNECT) while the command or transfer
#                       still runs, as an appliance going down or
#                       OpenSSH's fatal-error path does
#
# Started by scripts/test-sshd.sh (variants asyncssh-*), as root: it reads
# its keys, listens, writes the PID file and then runs as the account,
# keeping the parent-death signal its starter set (a change of user drops
# it).
import argparse
import asyncio
import ctypes
import os
import pwd
import signal
import sys
import warnings

warnings.filterwarnings("ignore")
import asyncssh  # noqa: E402
from asyncssh.channel import SSHServerChannel  # noqa: E402
from asyncssh.constants import DISC_BY_APPLICATION  # noqa: E402
from asyncssh.packet import UInt32  # noqa: E402
from asyncssh.process import SSHServerProcess  # noqa: E402

p = argparse.ArgumentParser()
p.add_argument("--port", type=int, required=True)
p.add_argument("--host-key", required=True)
p.add_argument("--authorized-keys", required=True)
p.add_argument("--user", required=True)
p.add_argument("--password-file", required=True)
p.add_argument("--pidfile", required=True)
p.add_argument("--path", default="/usr/local/bin:/usr/bin:/bin")
p.add_argument("--late-exec", type=float, default=0)
p.add_argument("--late-subsystem", type=float, default=0)
p.add_argument("--late-open", type=float, default=0)
p.add_argument("--on-time-opens", type=int, default=2)
p.add_argument("--no-exit-status", action="store_true")
p.add_argument("--exit-statuses", default="")
p.add_argument("--disconnect-on", default="")
p.add_argument("--no-line-editor", action="store_true")
args = p.parse_args()

account = pwd.getpwnam(args.user)
with open(args.password_file) as f:
    PASSWORD = f.read().strip()
HOST_KEY = asyncssh.read_private_key(args.host_key)
AUTHORIZED = asyncssh.read_authorized_keys(args.authorized_keys)
LIBC = ctypes.CDLL(None, use_errno=True)
PR_SET_PDEATHSIG, PR_GET_PDEATHSIG = 1, 2


def late(seconds, original):
    """A channel request handler whose answer comes `seconds` late."""
    if seconds <= 0:
        return original

    def handler(self, packet):
        async def answer():
            await asyncio.sleep(seconds)
            self._report_response(original(self, packet))

        self._conn.create_task(answer(), self.logger)
        return None

    return handler


SSHServerChannel._process_exec_request = late(args.late_exec, SSHServerChannel._process_exec_request)
SSHServerChannel._process_subsystem_request = late(
    args.late_subsystem, SSHServerChannel._process_subsystem_request)


# The channel speaks text (asyncssh's line editor, which gives a terminal's
# Ctrl-D its meaning, needs that); bytes pass through it unchanged.
def to_text(data):
    return data.decode("utf-8", "surrogateescape") if isinstance(data, bytes) else data


def to_bytes(data):
    return data.encode("utf-8", "surrogateescape") if isinstance(data, str) else data


async def copy(reader, writer, close, convert):
    try:
        while True:
            data = await reader.read(65536)
            if not data:
                break
            writer.write(convert(data))
            if hasattr(writer, "drain"):
                await writer.drain()
    except (BrokenPipeError, ConnectionError, asyncssh.Error):
        pass
    finally:
        if close:
            try:
                writer.write_eof() if hasattr(writer, "write_eof") else writer.close()
            except (OSError, asyncssh.Error, AttributeError):
                pass


async def run_command(process):
    env = {"HOME": account.pw_dir, "USER": args.user, "LOGNAME": args.user, "PATH": args.path,
           "SHELL": "/bin/bash", "LANG": "C.UTF-8"}
    proc = await asyncio.create_subprocess_exec(
        "/bin/bash", "-c", process.command or "exec /bin/bash -i", cwd=account.pw_dir, env=env,
        stdin=asyncio.subprocess.PIPE, stdout=asyncio.subprocess.PIPE, stderr=asyncio.subprocess.PIPE,
        start_new_session=True)
    feeder = asyncio.ensure_future(copy(process.stdin, proc.stdin, True, to_bytes))
    out_text = to_text
    if args.disconnect_on:
        def out_text(data):
            text = to_text(data)
            if args.disconnect_on in text:
                process.channel.get_connection().disconnect(DISC_BY_APPLICATION, "the server is going down")
                proc.kill()
            return text
    await asyncio.gather(copy(proc.stdout, process.stdout, False, out_text),
                         copy(proc.stderr, process.stderr, False, to_text))
    rc = await proc.wait()
    feeder.cancel()
    if args.no_exit_status:
        process.close()
    elif args.exit_statuses:
        # Sent as they are: asyncssh's own exit() keeps a status's low byte.
        for status in args.exit_statuses.split(","):
            process.channel._send_request(b"exit-status", UInt32(int(status)))
        process.close()
    elif rc < 0:
        try:
            name = signal.Signals(-rc).name[3:]
        except ValueError:
            name = str(-rc)
        process.exit_with_signal(name)
    else:
        process.exit(rc)


class DisconnectingSFTPServer(asyncssh.SFTPServer):
    def write(self, file_obj, offset, data):
        if args.disconnect_on.encode() in data:
            self.channel.get_connection().disconnect(DISC_BY_APPLICATION, "the server is going down")
        return super().write(file_obj, offset, data)


class Server(asyncssh.SSHServer):
    def connection_made(self, conn):
        self.conn = conn
        self.opens = 0

    def begin_auth(self, username):
        return True

    def password_auth_supported(self):
        return True

    def validate_password(self, username, password):
        return username == args.user and password == PASSWORD

    def public_key_auth_supported(self):
        return True

    def validate_public_key(self, username, key):
        return username == args.user and AUTHORIZED.validate(key, "127.0.0.1", "127.0.0.1") is not None

    def session_requested(self):
        self.opens += 1
        sftp = DisconnectingSFTPServer if args.disconnect_on else asyncssh.SFTPServer
        session = SSHServerProcess(run_command, sftp, 3, False)
        chan = self.conn.create_server_channel()
        if args.late_open <= 0 or self.opens <= args.on_time_opens:
            return chan, session

        async def confirmed_late():
            await asyncio.sleep(args.late_open)
            return session

        return chan, confirmed_late()


async def main():
    await asyncssh.create_server(Server, "127.0.0.1", args.port, server_host_keys=[HOST_KEY],
                                 encoding="utf-8", errors="surrogateescape",
                                 line_editor=not args.no_line_editor)
    with open(args.pidfile, "w") as f:
        f.write(str(os.getpid()))
    death_signal = ctypes.c_int(0)
    LIBC.prctl(PR_GET_PDEATHSIG, ctypes.byref(death_signal), 0, 0, 0)
    parent = os.getppid()
    os.setgroups(os.getgrouplist(args.user, account.pw_gid))
    os.setgid(account.pw_gid)
    os.setuid(account.pw_uid)
    if death_signal.value:
        LIBC.prctl(PR_SET_PDEATHSIG, death_signal.value, 0, 0, 0)
        if os.getppid() != parent:
            os._exit(0)
    await asyncio.Event().wait()


signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
try:
    asyncio.run(main())
except KeyboardInterrupt:
    sys.exit(0)
