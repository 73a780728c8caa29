import os, socket, select, struct, sys

# UDP relay run on the SSH server: reads length-prefixed SOCKS5 UDP datagrams on standard input,
# sends their data from real UDP sockets, and writes the answers of the peers it sent to as frames
# on standard output. Standard library only; reads no arguments.

MAX_FRAME = 66000
MAX_RECV = 65507
CACHE_LIMIT = 512

windows = os.name == "nt"
out = sys.stdout.buffer if hasattr(sys.stdout, "buffer") else sys.stdout
if windows:
    import msvcrt, threading, queue
    msvcrt.setmode(sys.stdin.fileno(), os.O_BINARY)
    msvcrt.setmode(sys.stdout.fileno(), os.O_BINARY)
    chunks = queue.Queue(8)
    signal_in, signal_out = socket.socketpair()

    def pump():
        source = sys.stdin.buffer if hasattr(sys.stdin, "buffer") else sys.stdin
        while True:
            try:
                chunk = os.read(source.fileno(), 65536)
            except Exception:
                chunk = b""
            chunks.put(chunk)
            try:
                signal_out.send(b"x")
            except Exception:
                pass
            if not chunk:
                return

    threading.Thread(target=pump, daemon=True).start()
    input_source = signal_in
else:
    input_fd = sys.stdin.fileno()
    input_source = input_fd

buffer = b""
sockets = {}
lookups = {}
allowed = set()


def write_all(data):
    view = memoryview(data)
    while len(view):
        written = os.write(out.fileno(), view)
        view = view[written:]


def socket_for(family):
    sock = sockets.get(family)
    if sock is None:
        sock = socket.socket(family, socket.SOCK_DGRAM)
        sockets[family] = sock
    return sock


def resolve(host, port):
    key = (host, port)
    found = lookups.get(key)
    if found is None:
        if len(lookups) >= CACHE_LIMIT:
            lookups.clear()
        info = socket.getaddrinfo(host, port, 0, socket.SOCK_DGRAM)[0]
        found = (info[0], info[4])
        lookups[key] = found
    return found


def send_datagram(datagram):
    if len(datagram) < 6 or datagram[0:3] != b"\x00\x00\x00":
        return
    kind = datagram[3]
    if kind == 1:
        end = 8
        host = socket.inet_ntop(socket.AF_INET, datagram[4:8])
    elif kind == 4:
        end = 20
        host = socket.inet_ntop(socket.AF_INET6, datagram[4:20])
    elif kind == 3:
        length = datagram[4]
        end = 5 + length
        host = datagram[5:end].decode("utf-8")
    else:
        return
    if len(datagram) < end + 2:
        return
    port = struct.unpack("!H", datagram[end:end + 2])[0]
    family, address = resolve(host, port)
    socket_for(family).sendto(datagram[end + 2:], address)
    if len(allowed) >= CACHE_LIMIT:
        allowed.clear()
    allowed.add((address[0], address[1]))


def take_frames():
    global buffer
    while len(buffer) >= 4:
        length = struct.unpack("!I", buffer[:4])[0]
        if length > MAX_FRAME:
            sys.exit(1)
        if len(buffer) < 4 + length:
            return
        datagram = buffer[4:4 + length]
        buffer = buffer[4 + length:]
        try:
            send_datagram(datagram)
        except Exception:
            pass


def relay_answer(sock):
    try:
        data, sender = sock.recvfrom(MAX_RECV)
    except Exception:
        return
    if (sender[0], sender[1]) not in allowed:
        return
    try:
        if sock.family == socket.AF_INET:
            header = b"\x00\x00\x00\x01" + socket.inet_pton(socket.AF_INET, sender[0])
        else:
            header = b"\x00\x00\x00\x04" + socket.inet_pton(socket.AF_INET6, sender[0].split("%")[0])
        datagram = header + struct.pack("!H", sender[1]) + data
        write_all(struct.pack("!I", len(datagram)) + datagram)
    except Exception:
        pass


def next_chunk():
    if windows:
        signal_in.recv(1)
        return chunks.get()
    return os.read(input_fd, 65536)


write_all(b"UDPR")
while True:
    watched = [input_source] + list(sockets.values())
    readable = select.select(watched, [], [], 1.0)[0]
    for ready in readable:
        if ready == input_source:
            chunk = next_chunk()
            if not chunk:
                sys.exit(0)
            buffer += chunk
            take_frames()
        else:
            relay_answer(ready)
