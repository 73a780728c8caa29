#!/usr/bin/env python3
# A hostile SFTP server (protocol version 3) that sshd runs as its "sftp" subsystem in tests. It
# serves a made-up tree and never touches a file:
#   /evil            a folder whose listing holds names a client must never turn into paths:
#                    "/", "..", "../escape", "/tmp/abs", "a/b", a NUL, invalid UTF-8; and the
#                    usable "ok.txt" and "sub"
#   .../sub          a folder holding "ok.txt" and another "sub", without end
#   .../ok.txt       a file holding "hello"
# Anything else does not exist.
import struct
import sys

FXP_INIT, FXP_VERSION = 1, 2
FXP_OPEN, FXP_CLOSE, FXP_READ, FXP_WRITE = 3, 4, 5, 6
FXP_LSTAT, FXP_FSTAT, FXP_OPENDIR, FXP_READDIR = 7, 8, 11, 12
FXP_REALPATH, FXP_STAT = 16, 17
FXP_STATUS, FXP_HANDLE, FXP_DATA, FXP_NAME, FXP_ATTRS = 101, 102, 103, 104, 105
FX_OK, FX_EOF, FX_NO_SUCH_FILE, FX_PERMISSION_DENIED, FX_OP_UNSUPPORTED = 0, 1, 2, 3, 8

CONTENTS = b"hello"
HOSTILE = [b"/", b"..", b".", b"../escape", b"/tmp/abs", b"a/b", b"nul\x00name", b"bad-\xff\xfe-utf8",
           b"ok.txt", b"sub"]

stdin = sys.stdin.buffer
stdout = sys.stdout.buffer


def read_exact(n):
    data = b""
    while len(data) < n:
        chunk = stdin.read(n - len(data))
        if not chunk:
            sys.exit(0)
        data += chunk
    return data


def send(kind, payload):
    stdout.write(struct.pack(">IB", len(payload) + 1, kind) + payload)
    stdout.flush()


def string(b):
    return struct.pack(">I", len(b)) + b


def status(rid, code):
    send(FXP_STATUS, struct.pack(">II", rid, code) + string(b"") + string(b""))


def kind_of(path):
    if path == b"/evil" or path.endswith(b"/sub"):
        return "dir"
    if path.endswith(b"/ok.txt"):
        return "file"
    return None


def attrs(kind):
    if kind == "dir":
        return struct.pack(">II", 4, 0o040755)
    return struct.pack(">IQI", 1 | 4, len(CONTENTS), 0o100644)


class Reader:
    def __init__(self, data):
        self.data, self.offset = data, 0

    def u32(self):
        v = struct.unpack_from(">I", self.data, self.offset)[0]
        self.offset += 4
        return v

    def u64(self):
        v = struct.unpack_from(">Q", self.data, self.offset)[0]
        self.offset += 8
        return v

    def string(self):
        n = self.u32()
        v = self.data[self.offset:self.offset + n]
        self.offset += n
        return v


handles = {}
next_handle = 0

while True:
    length = struct.unpack(">I", read_exact(4))[0]
    packet = read_exact(length)
    kind, body = packet[0], Reader(packet[1:])
    if kind == FXP_INIT:
        send(FXP_VERSION, struct.pack(">I", 3))
        continue
    rid = body.u32()
    if kind in (FXP_STAT, FXP_LSTAT):
        k = kind_of(body.string())
        if k:
            send(FXP_ATTRS, struct.pack(">I", rid) + attrs(k))
        else:
            status(rid, FX_NO_SUCH_FILE)
    elif kind == FXP_REALPATH:
        path = body.string()
        send(FXP_NAME, struct.pack(">II", rid, 1) + string(path) + string(path) + struct.pack(">I", 0))
    elif kind in (FXP_OPENDIR, FXP_OPEN):
        path = body.string()
        want = "dir" if kind == FXP_OPENDIR else "file"
        if kind_of(path) != want:
            status(rid, FX_NO_SUCH_FILE if kind_of(path) is None else FX_PERMISSION_DENIED)
            continue
        if kind == FXP_OPEN and body.u32() & 0x02:  # any write
            status(rid, FX_PERMISSION_DENIED)
            continue
        handle = str(next_handle).encode()
        next_handle += 1
        handles[handle] = [path, False]
        send(FXP_HANDLE, struct.pack(">I", rid) + string(handle))
    elif kind == FXP_READDIR:
        entry = handles.get(body.string())
        if entry is None:
            status(rid, FX_NO_SUCH_FILE)
        elif entry[1]:
            status(rid, FX_EOF)
        else:
            entry[1] = True
            names = HOSTILE if entry[0] == b"/evil" else [b"ok.txt", b"sub"]
            out = struct.pack(">II", rid, len(names))
            for name in names:
                k = "dir" if name in (b"sub", b"/", b"..", b".", b"a/b") else "file"
                out += string(name) + string(name) + attrs(k)
            send(FXP_NAME, out)
    elif kind == FXP_READ:
        entry = handles.get(body.string())
        offset, size = body.u64(), body.u32()
        if entry is None:
            status(rid, FX_NO_SUCH_FILE)
        elif offset >= len(CONTENTS):
            status(rid, FX_EOF)
        else:
            send(FXP_DATA, struct.pack(">I", rid) + string(CONTENTS[offset:offset + size]))
    elif kind == FXP_FSTAT:
        entry = handles.get(body.string())
        if entry is None:
            status(rid, FX_NO_SUCH_FILE)
        else:
            send(FXP_ATTRS, struct.pack(">I", rid) + attrs(kind_of(entry[0])))
    elif kind == FXP_CLOSE:
        handles.pop(body.string(), None)
        status(rid, FX_OK)
    else:
        status(rid, FX_OP_UNSUPPORTED)
