"""An SSH server that only says goodbye: for each connection on 127.0.0.1 it sends its version
line, waits for the client's, then sends a cleartext SSH_MSG_DISCONNECT (allowed before the key
exchange) with the given description and closes.

Usage: disconnecting_ssh_server.py PORT_FILE DESCRIPTION
Listens on a free port and writes its number to PORT_FILE once it accepts connections.
"""
import os
import socket
import struct
import sys

port_file, words = sys.argv[1], sys.argv[2].encode()
listener = socket.socket()
listener.bind(("127.0.0.1", 0))
listener.listen(8)
with open(port_file + ".part", "w") as f:
    f.write(str(listener.getsockname()[1]))
os.rename(port_file + ".part", port_file)
while True:
    client, _ = listener.accept()
    client.sendall(b"SSH-2.0-MaintenanceServer\r\n")
    seen = b""
    while b"\n" not in seen:
        chunk = client.recv(256)
        if not chunk:
            break
        seen += chunk
    # SSH_MSG_DISCONNECT, reason 11 (by application), description, empty language tag.
    payload = bytes([1]) + struct.pack(">II", 11, len(words)) + words + struct.pack(">I", 0)
    padding = 8 - (len(payload) + 5) % 8
    if padding < 4:
        padding += 8
    client.sendall(struct.pack(">IB", len(payload) + padding + 1, padding) + payload + bytes(padding))
    client.close()
