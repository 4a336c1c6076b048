#!/usr/bin/python3
"""An independent WebSocket client for the end-to-end tests.

Signs the upgrade with the credentials the controller CLI saved, sends the
given messages, and prints every message the node sends as one line.
Output lines:
  OPEN                    the upgrade succeeded
  REFUSED <status>        the node refused the upgrade
  MSG <text>              one message from the node (its final line feed removed)
  CLOSED                  the node ended the connection
  TIMEOUT                 nothing arrived within --timeout seconds

usage: wsclient.py CONFIG_DIR NODE_URL [--origin O] [--send TEXT]...
                   [--until-request ID]... [--until-event NAME] [--read N]
                   [--timeout S]
Messages are sent after the upgrade, in order. Reading stops after N
messages, once an answer to every --until-request id has arrived (an
event whose "request_id" is ID, other than provision_progress, or a
provision_progress at 100), after an event named NAME, when the node
closes, or on the time-out.
"""
import argparse
import asyncio
import datetime
import hashlib
import hmac
import json
import os
import secrets
import sys
import urllib.parse

import websockets


def signed_path(creds, path):
    ts = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%S.%fZ")
    nonce = secrets.token_hex(16)
    text = "\n".join(["GET", path, ts, nonce, hashlib.sha256(b"").hexdigest()])
    sig = hmac.new(bytes.fromhex(creds["shared_secret"]), text.encode(), hashlib.sha256).hexdigest()
    query = urllib.parse.urlencode(
        {"controller": creds["controller_id"], "timestamp": ts, "nonce": nonce, "signature": sig})
    return f"{path}?{query}"


def answers(text, waiting):
    try:
        ev = json.loads(text)
    except ValueError:
        return
    rid = ev.get("request_id")
    if rid not in waiting:
        return
    if ev.get("event") == "provision_progress" and (ev.get("payload") or {}).get("pct") != 100:
        return
    waiting.discard(rid)


def event_names(text):
    try:
        ev = json.loads(text)
    except ValueError:
        return []
    return [ev.get("event")] if isinstance(ev, dict) else []


async def run(args):
    with open(os.path.join(args.config_dir, "credentials.json")) as f:
        creds = json.load(f)
    if "nodes" in creds:  # the current one of several named nodes
        creds = creds["nodes"][creds["current"]]
    node = urllib.parse.urlparse(args.node_url)
    uri = f"ws://{node.netloc}{signed_path(creds, '/api/v2/ws')}"
    try:
        ws = await websockets.connect(uri, origin=args.origin, compression=None, max_size=None,
                                      ping_interval=None, open_timeout=args.timeout)
    except websockets.exceptions.InvalidStatusCode as e:
        print(f"REFUSED {e.status_code}", flush=True)
        return
    print("OPEN", flush=True)
    waiting = set(args.until_request)
    for m in args.send:
        await ws.send(m)
    count = 0
    while True:
        if args.read and count >= args.read:
            break
        if args.until_request and not waiting:
            break
        try:
            text = await asyncio.wait_for(ws.recv(), args.timeout)
        except asyncio.TimeoutError:
            print("TIMEOUT", flush=True)
            break
        except websockets.exceptions.ConnectionClosed:
            print("CLOSED", flush=True)
            return
        if isinstance(text, bytes):
            text = text.decode("utf-8", "replace")
        print("MSG " + text.rstrip("\n"), flush=True)
        count += 1
        answers(text, waiting)
        if args.until_event and args.until_event in event_names(text):
            break
    await ws.close()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("config_dir")
    p.add_argument("node_url")
    p.add_argument("--origin", default="")
    p.add_argument("--send", action="append", default=[])
    p.add_argument("--until-request", action="append", default=[])
    p.add_argument("--until-event", default="")
    p.add_argument("--read", type=int, default=0)
    p.add_argument("--timeout", type=float, default=20)
    asyncio.run(run(p.parse_args()))


if __name__ == "__main__":
    sys.exit(main())
