#!/usr/bin/env python3
# A client of the loopback Agent run as another user; prints what it was told.
#   identity <port>                  the body of GET /agent
#   install <port> <token> <folder>  opens an install and confirms its form
#                                    with the folder; the answer's status
#                                    (and the form's result when it comes back)
import json, sys, urllib.error, urllib.request

MODE, PORT = sys.argv[1], sys.argv[2]


def call(method, path, token="", body=None):
    request = urllib.request.Request("http://127.0.0.1:%s%s" % (PORT, path), method=method,
                                     data=body.encode() if body is not None else None,
                                     headers={"Authorization": token, "pid": "1"})
    try:
        with urllib.request.urlopen(request, timeout=10) as reply:
            return reply.status, reply.read().decode()
    except urllib.error.HTTPError as error:
        return error.code, error.read().decode()


if MODE == "identity":
    print(call("GET", "/agent")[1])
else:
    token, folder = sys.argv[3], sys.argv[4]
    opened = call("POST", "/install", token,
                  json.dumps({"uid": "g1", "instructions_patch_url": "http://127.0.0.1:9", "instructions_product": "p"}))
    uri = json.loads(opened[1])["response_uri"]
    status, body = call("POST", uri, token, json.dumps({"game_dir": folder, "eula": True, "finalized": True}))
    # A refused folder comes back in the form with its result.
    refused = json.loads(body).get("form", {}).get("game_dir", {}).get("error") if status == 201 else None
    print(status if refused is None else "%d %d" % (status, refused))
