#!/usr/bin/python3
"""A management server for tests: python-socketio (Socket.IO 5 on Engine.IO 4) on aiohttp.

    socketio_server.py FOLDER PORT PATH PING_INTERVAL PING_TIMEOUT [CERT KEY]

Serves the Socket.IO endpoint PATH on 127.0.0.1:PORT (0: a free port), over TLS with CERT and
KEY when given, and prints "PORT n" once it listens. Its state lives in FOLDER, so a restarted
server keeps it:
  store.json     {"accounts": {user: password}, "clients": {uuid: record}, "tokens": {token: uuid},
                  "values": {key: value}}; a test may write it before the start.
  control.json   read at every event, written by the test:
                 "refuseConnect" (text): the connection is refused with that message;
                 "alwaysOld" (bool): "register" answers "new-client" false even for a new client;
                 "pendingUpdates" (list): the "updates" of "stat";
                 "replies" {command: reply}: the acknowledgement of command instead of its own
                 ({"args": [...]} sends that argument list; {"none": true} no argument);
                 "dropOn" (command): the client is disconnected instead of being answered;
                 "binaryOn" (command): a binary event goes to the client before the reply;
                 "delay" (seconds): before every reply.
  events.jsonl   one line per event received: {"event", "data", "sid"}; connects and
                 disconnects as {"event": "connect"} and {"event": "disconnect"}.

The commands are the management server's: register, clients, deregister, set, stat; and "echo"
(replies with its data; with "emit": {"event", "data"} it first sends that event to the client).
"""

import asyncio
import json
import os
import ssl
import sys
import uuid as uuidlib

import socketio
from aiohttp import web

folder, port, path = sys.argv[1], int(sys.argv[2]), sys.argv[3].strip("/") or "socket.io"
ping_interval, ping_timeout = float(sys.argv[4]), float(sys.argv[5])
cert = sys.argv[6:8]

sio = socketio.AsyncServer(async_mode="aiohttp", ping_interval=ping_interval, ping_timeout=ping_timeout,
                           logger=False, engineio_logger=False)
app = web.Application()
sio.attach(app, socketio_path=path)


def load(name, default):
    try:
        with open(os.path.join(folder, name)) as f:
            return json.load(f)
    except (OSError, ValueError):
        return default


def store():
    data = load("store.json", {})
    for key in ("accounts", "clients", "tokens", "values"):
        data.setdefault(key, {})
    return data


def save(data):
    tmp = os.path.join(folder, "store.json.tmp")
    with open(tmp, "w") as f:
        json.dump(data, f)
    os.replace(tmp, os.path.join(folder, "store.json"))


def record(event, data, sid):
    with open(os.path.join(folder, "events.jsonl"), "a") as f:
        f.write(json.dumps({"event": event, "data": data, "sid": sid}) + "\n")


def client_for(data, payload):
    token = payload.get("token") if isinstance(payload, dict) else None
    return data["tokens"].get(token) if token else None


def register(payload, control):
    data = store()
    user, password = payload.get("username"), payload.get("password")
    if not user or data["accounts"].get(user) != password:
        return {"error": "Invalid user name or password."}
    client_uuid = payload.get("uuid")
    is_new = client_uuid not in data["clients"] and not control.get("alwaysOld")
    if client_uuid not in data["clients"]:
        data["clients"][client_uuid] = {"uuid": client_uuid, "delete-key": uuidlib.uuid4().hex}
    data["clients"][client_uuid].update({"client-name": payload.get("client-name"), "user": user})
    token = uuidlib.uuid4().hex
    data["tokens"][token] = client_uuid
    save(data)
    return {"error": None, "token": token, "new-client": is_new}


def clients(payload):
    data = store()
    if not client_for(data, payload):
        return {"error": "Not authorized."}
    wanted = payload.get("options", {}).get("uuids", [])
    return {"error": None, "data": [data["clients"][u] for u in wanted if u in data["clients"]]}


def deregister(payload):
    data = store()
    client_uuid = client_for(data, payload)
    if not client_uuid:
        return {"error": "Not authorized."}
    key = payload.get("options", {}).get("delete-key")
    if data["clients"].get(client_uuid, {}).get("delete-key") != key:
        return {"error": "Wrong delete key."}
    del data["clients"][client_uuid]
    data["tokens"] = {t: u for t, u in data["tokens"].items() if u != client_uuid}
    save(data)
    return {"error": None}


def set_value(payload):
    data = store()
    if not client_for(data, payload):
        return {"error": "Not authorized."}
    data["values"][payload.get("key")] = payload.get("value")
    save(data)
    return {"error": None}


def stat(payload, control):
    if not client_for(store(), payload):
        return {"error": "Not authorized."}
    return {"error": None, "pending_queue": {"updates": control.get("pendingUpdates", [])}}


@sio.event
async def connect(sid, environ, auth=None):
    record("connect", None, sid)
    refusal = load("control.json", {}).get("refuseConnect")
    if refusal:
        raise socketio.exceptions.ConnectionRefusedError(refusal)


@sio.event
async def disconnect(sid):
    record("disconnect", None, sid)


async def answer(command, sid, payload):
    record(command, payload, sid)
    control = load("control.json", {})
    if control.get("delay"):
        await asyncio.sleep(float(control["delay"]))
    if control.get("dropOn") == command:
        await sio.disconnect(sid)
        return None
    if control.get("binaryOn") == command:
        await sio.emit("blob", b"\x00\x01binary", to=sid)
    reply = control.get("replies", {}).get(command)
    if reply is not None:
        if isinstance(reply, dict) and "args" in reply:
            return tuple(reply["args"])
        if isinstance(reply, dict) and reply.get("none"):
            return None
        return reply
    if command == "echo":
        if isinstance(payload, dict) and "emit" in payload:
            await sio.emit(payload["emit"]["event"], payload["emit"].get("data"), to=sid)
        return payload
    handlers = {"register": lambda: register(payload, control), "clients": lambda: clients(payload),
                "deregister": lambda: deregister(payload), "set": lambda: set_value(payload),
                "stat": lambda: stat(payload, control)}
    handler = handlers.get(command)
    return handler() if handler else {"error": "Unknown command."}


for name in ("register", "clients", "deregister", "set", "stat", "echo"):
    async def handler(sid, payload=None, _name=name):
        return await answer(_name, sid, payload)
    sio.on(name, handler)


async def main():
    runner = web.AppRunner(app)
    await runner.setup()
    context = None
    if cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert[0], cert[1])
    site = web.TCPSite(runner, "127.0.0.1", port, ssl_context=context, reuse_address=True)
    await site.start()
    bound = site._server.sockets[0].getsockname()[1]
    print("PORT %d" % bound, flush=True)
    await asyncio.Event().wait()


asyncio.run(main())
