#!/usr/bin/python3
"""A stand-in for the analysis helper that misbehaves on purpose.

    scripted_helper.py --model DIR/MODE --concurrency N serve|serve-emotion

The model file's name chooses the behaviour; every start appends a line to
DIR/MODE.starts, so a test can count the children it caused. A "-once"
behaviour misbehaves in its first child only and answers properly after.
"""
import json
import os
import sys

args = sys.argv[1:]
model = args[args.index("--model") + 1]
mode = os.path.basename(model)
with open(model + ".starts", "a") as f:
    f.write("%d %s\n" % (os.getpid(), " ".join(args)))
with open(model + ".starts") as f:
    first = len(f.read().splitlines()) == 1
if mode.endswith("-once"):
    mode = mode[: -len("-once")] if first else "echo"


def reply(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


def result(req):
    if "vads" in req:
        return [dict(v, emotion=" neu ", emotionConfidence=0.8) for v in req["vads"]]
    return {"audioPath": req["audioPath"],
            "events": [{"startTime": 0.0, "endTime": 10.0, "eventId": "/m/04rlf", "eventIndex": 137,
                        "label": "Music", "confidence": 0.9}]}


held = []
for line in sys.stdin:
    req = json.loads(line)
    if mode == "echo":
        reply({"id": req["id"], "result": result(req)})
    elif mode == "swap":  # answers two requests in the opposite order
        held.append(req)
        if len(held) == 2:
            for r in reversed(held):
                reply({"id": r["id"], "result": result(r)})
            held = []
    elif mode == "wrong-id":
        reply({"id": "not-" + req["id"], "result": result(req)})
    elif mode == "number-id":
        reply({"id": 7, "result": result(req)})
    elif mode == "garbage":
        sys.stdout.write("this is not a reply\n")
        sys.stdout.flush()
    elif mode == "partial":
        sys.stdout.write('{"id": "' + req["id"])
        sys.stdout.flush()
        sys.exit(0)
    elif mode == "endless":  # a reply line that never ends
        chunk = b"x" * (1 << 20)
        while True:
            sys.stdout.buffer.write(chunk)
    elif mode == "crash":
        sys.exit(1)
    elif mode == "crash-after-two":  # exits while two requests wait
        held.append(req)
        if len(held) == 2:
            sys.exit(1)
    elif mode in ("silent", "hold"):
        pass
    elif mode == "error":
        reply({"id": req["id"], "error": "model exploded"})
    elif mode == "both":
        reply({"id": req["id"], "result": result(req), "error": "model exploded"})
    elif mode == "neither":
        reply({"id": req["id"]})
    elif mode == "bad-index":
        r = result(req)
        r["events"][0]["eventIndex"] = -1
        reply({"id": req["id"], "result": r})
    elif mode == "empty":
        reply({"id": req["id"], "result": {"audioPath": req["audioPath"], "events": []}})
    elif mode == "emotions":  # labels the normalisation has to clean
        out = []
        for v, (label, conf) in zip(req["vads"], [(" neu ", 0.8), ("hap", None), ("happy", 0.9), ("ang", 1.2)]):
            v = dict(v, emotion=label, valence=0.25, arousal=0.5, dominance=0.75)
            if conf is not None:
                v["emotionConfidence"] = conf
            else:
                v.pop("emotionConfidence", None)
            out.append(v)
        reply({"id": req["id"], "result": out})
