"""Holds the replies the tests see to the HTTP description in docs/openapi.yaml.

Every reply the shared client (support.client) reads is checked here: it must match a
documented response of its operation (status, the headers it declares, content type and
body schema), or one of the server's own replies to any request
(x-liftpass-server-replies). A reply that matches none fails the test that saw it.

Which documented reply each one matched is a "leaf": operation, status, media type and,
for a body schema that is a oneOf, the branch (the message of a /calc reply). With
LIFTPASS_OPENAPI_REPLIES naming a folder, every seen reply is appended to a file of this
process there, and every test file that runs leaves a mark; `python3 -m support.openapi
cover FOLDER` then checks that every leaf of the document was seen.
"""

import functools
import json
import os
import pathlib
import sys
import threading

DOCUMENT = pathlib.Path(__file__).resolve().parents[2] / "docs" / "openapi.yaml"
METHODS = ("get", "head", "post", "put", "delete", "options", "patch", "trace")
SERVER = "server"  # the operation name of the server's own replies

_lock = threading.Lock()


class Undocumented(AssertionError):
    """A reply that matches nothing in the description."""


@functools.lru_cache(maxsize=None)
def document():
    import yaml  # here, so that a reader without it (see usable) can still import this module

    return yaml.safe_load(DOCUMENT.read_text(encoding="utf-8"))


def usable():
    """Whether the description and the libraries to check against it are here: the tests'
    load generator also runs inside a bare system that has neither."""
    try:
        import jsonschema  # noqa: F401
        import yaml  # noqa: F401
    except ImportError:
        return False
    return DOCUMENT.is_file()


def _follow(node):
    """The object a local $ref names, followed until it is not a reference."""
    while isinstance(node, dict) and "$ref" in node:
        ref = node["$ref"]
        if not ref.startswith("#/"):
            raise ValueError(f"only local references: {ref}")
        target = document()
        for part in ref[2:].split("/"):
            target = target[part.replace("~1", "/").replace("~0", "~")]
        node = target
    return node


def _branches(schema):
    """The named branches of a body schema: [(name, schema)], one unnamed when it is no oneOf."""
    if isinstance(schema, dict) and "oneOf" in schema:
        return [(b["$ref"].rsplit("/", 1)[1] if "$ref" in b else str(i), b)
                for i, b in enumerate(schema["oneOf"])]
    if isinstance(schema, dict) and "$ref" in schema:
        return [(schema["$ref"].rsplit("/", 1)[1], schema)]
    return [("-", schema)]


def _schema_errors(schema, instance):
    # The document's components ride along, so that its "#/components/..." references resolve.
    import jsonschema

    wrapped = {"allOf": [schema], "components": document()["components"]}
    validator = jsonschema.Draft202012Validator(wrapped)
    return [e.message for e in validator.iter_errors(instance)]


def operations():
    """Every documented operation: [(name, method, path, responses)]; the server's own
    replies last, under the name SERVER."""
    ops = []
    for path, item in document()["paths"].items():
        for method in METHODS:
            if method in item:
                op = item[method]
                ops.append((op["operationId"], method.upper(), path, op["responses"]))
    server = {k: v for k, v in document()["x-liftpass-server-replies"].items() if k != "description"}
    ops.append((SERVER, None, None, server))
    return ops


def leaves():
    """Every documented reply, as the leaf names observe() returns."""
    names = set()
    for op, _, _, responses in operations():
        for status, response in responses.items():
            content = _follow(response).get("content")
            if not content:
                names.add(f"{op} {status} - -")
                continue
            for media, entry in content.items():
                for branch, _ in _branches(entry.get("schema", {})):
                    names.add(f"{op} {status} {media} {branch}")
    return names


def _match(op, status, response, headers, body, head_only):
    """(leaf, None) when the reply fits `response`, else (None, why not)."""
    response = _follow(response)
    for name, header in (response.get("headers") or {}).items():
        header = _follow(header)
        value = headers.get(name.lower())
        if value is None:
            if header.get("required"):
                return None, f"no {name} header"
            continue
        errors = _schema_errors(header.get("schema", {}), value)
        if errors:
            return None, f"{name}: {errors[0]}"
    content = response.get("content")
    ctype = headers.get("content-type")
    if not content:
        if body or ctype is not None:
            return None, f"a body or a Content-Type ({ctype!r}) where none is documented"
        return f"{op} {status} - -", None
    media = next((m for m in content if ctype is not None and m.lower() == ctype.lower()), None)
    if media is None:
        return None, f"Content-Type {ctype!r} is not one of {list(content)}"
    if head_only:
        if body:
            return None, "a body in a reply to HEAD"
        # Headers only: any branch of the media type would do; the first one stands for it.
        return f"{op} {status} {media} {_branches(content[media].get('schema', {}))[0][0]}", None
    try:
        text = body.decode("utf-8")
        instance = json.loads(text) if media.split(";")[0].strip().endswith("json") else text
    except (UnicodeDecodeError, ValueError) as e:
        return None, f"body not {media}: {e}"
    why = []
    for branch, schema in _branches(content[media].get("schema", {})):
        errors = _schema_errors(schema, instance)
        # Headers that come with this body in particular (a 503's Retry-After).
        errors += [f"no {name} header" for name in _follow(schema).get("x-liftpass-reply-headers", [])
                   if name.lower() not in headers]
        if not errors:
            return f"{op} {status} {media} {branch}", None
        why.append(f"{branch}: {errors[0]}")
    return None, "; ".join(why)


def _candidates(method, path):
    """The operations a request may be answered by, its own first; the server's replies last.
    With the request unknown (None), every operation."""
    ops = operations()
    if method is None:
        return ops
    own = [o for o in ops if o[1] == method.upper() and o[2] == path]
    return own + [ops[-1]]


def observe(method, target, status, headers, body, head_only=None):
    """Checks one reply against the description and records it; returns its leaf. `method`
    and `target` are the request's, or None when the reader does not know them; `headers`
    have lower-case names. Raises Undocumented when nothing documented fits."""
    path = target.split("?", 1)[0] if target is not None else None
    if head_only is None:
        head_only = method is not None and method.upper() == "HEAD"
    tried = []
    leaf = None
    for op, _, _, responses in _candidates(method, path):
        response = responses.get(str(status))
        if response is None:
            continue
        leaf, why = _match(op, status, response, headers, body, head_only)
        if leaf:
            break
        tried.append(f"{op} {status}: {why}")
    _record({"leaf": leaf, "method": method, "target": target, "status": status,
             "content_type": headers.get("content-type"), "body": body[:300].decode("utf-8", "replace")})
    if leaf is None:
        raise Undocumented(f"{method} {target} -> {status} {headers.get('content-type')!r} "
                           f"{body[:200]!r} matches nothing documented in {DOCUMENT.name}: "
                           + ("; ".join(tried) or f"no response for status {status}"))
    return leaf


def _folder():
    folder = os.environ.get("LIFTPASS_OPENAPI_REPLIES")
    return pathlib.Path(folder) if folder else None


def _record(entry):
    folder = _folder()
    if folder is None:
        return
    folder.mkdir(parents=True, exist_ok=True)
    line = json.dumps(entry, ensure_ascii=False) + "\n"
    with _lock, open(folder / f"replies-{os.getpid()}.jsonl", "a", encoding="utf-8") as f:
        f.write(line)


def pytest_sessionfinish(session):
    """As a pytest plugin: notes each test file of the session as run (see cover)."""
    folder = _folder()
    if folder is None:
        return
    folder.mkdir(parents=True, exist_ok=True)
    for arg in session.config.args:
        name = pathlib.Path(arg.split("::")[0])
        if name.suffix == ".py":
            (folder / f"{name.stem}.ran").touch()


# --- reading replies and requests off the wire -------------------------------------------


def parse_requests(data):
    """The (method, target) of each whole request in `data`, in order, and whether all of
    `data` was understood: a request whose framing this reader does not follow (chunked
    bodies, malformed lines) ends the list there."""
    found = []
    while data:
        head, sep, rest = data.partition(b"\r\n\r\n")
        if not sep:
            return found, False
        lines = head.split(b"\r\n")
        parts = lines[0].split(b" ")
        if len(parts) != 3 or not parts[2].startswith(b"HTTP/"):
            return found, False
        length = 0
        for line in lines[1:]:
            name, colon, value = line.partition(b":")
            if not colon:
                return found, False
            name = name.strip().lower()
            if name == b"transfer-encoding":
                return found, False
            if name == b"content-length":
                try:
                    length = int(value.strip())
                except ValueError:
                    return found, False
        if len(rest) < length:
            return found, False
        found.append((parts[0].decode("latin-1"), parts[1].decode("latin-1")))
        data = rest[length:]
    return found, True


def parse_reply(data, head_only=False):
    """(status, headers with lower-case names, body, the bytes after it) for the reply at
    the start of `data`, or None when it is not whole."""
    head, sep, rest = data.partition(b"\r\n\r\n")
    if not sep:
        return None
    lines = head.decode("latin-1").split("\r\n")
    try:
        status = int(lines[0].split(" ")[1])
    except (IndexError, ValueError):
        return None
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    length = 0 if head_only else int(headers.get("content-length", "0") or 0)
    if len(rest) < length:
        return None
    return status, headers, rest[:length], rest[length:]


def observe_exchange(sent, received):
    """Checks the whole replies in `received`, each paired with the request in `sent` of the
    same place. Past the requests this reader could follow, a reply's framing is unknown (a
    reply to HEAD has no body): only a first reply is then checked, against every operation."""
    requests, _ = parse_requests(sent)
    i = 0
    while received:
        known = i < len(requests)
        if not known and i > 0:
            return
        method, target = requests[i] if known else (None, None)
        parsed = parse_reply(received, head_only=method == "HEAD")
        if parsed is None:
            return
        status, headers, body, received = parsed
        observe(method, target, status, headers, body, head_only=method == "HEAD")
        i += 1


# --- after the run ------------------------------------------------------------------------


def cover(folder, tests_dir):
    """0 when every documented reply was seen; 77 (skipped) when not every end-to-end test
    file ran in this run; 1 when some reply was never seen, or one that was seen is
    undocumented."""
    folder = pathlib.Path(folder)
    expected = sorted(p.stem for p in pathlib.Path(tests_dir).glob("test_*.py"))
    ran = {p.stem for p in folder.glob("*.ran")} if folder.is_dir() else set()
    missing = [t for t in expected if t not in ran]
    if missing:
        print(f"only {len(expected) - len(missing)} of {len(expected)} end-to-end test files ran "
              f"in this run (not {', '.join(missing)}): nothing to check", file=sys.stderr)
        return 77
    seen = {}
    bad = []
    for f in sorted(folder.glob("replies-*.jsonl")):
        for line in f.read_text(encoding="utf-8").splitlines():
            entry = json.loads(line)
            if entry["leaf"] is None:
                bad.append(entry)
            else:
                seen[entry["leaf"]] = seen.get(entry["leaf"], 0) + 1
    documented = leaves()
    unseen = sorted(documented - set(seen))
    print(f"{len(documented)} documented replies, {sum(seen.values())} replies seen")
    for leaf in sorted(documented):
        print(f"  {seen.get(leaf, 0):6d}  {leaf}")
    for entry in bad:
        print(f"undocumented: {entry}", file=sys.stderr)
    for leaf in unseen:
        print(f"never seen: {leaf}", file=sys.stderr)
    return 1 if unseen or bad else 0


def reset(folder):
    """Empties `folder` for a new run."""
    folder = pathlib.Path(folder)
    if folder.is_dir():
        for p in folder.iterdir():
            p.unlink()
    folder.mkdir(parents=True, exist_ok=True)
    return 0


if __name__ == "__main__":
    command = sys.argv[1] if len(sys.argv) > 1 else ""
    if command == "reset" and len(sys.argv) == 3:
        sys.exit(reset(sys.argv[2]))
    if command == "cover" and len(sys.argv) == 4:
        sys.exit(cover(sys.argv[2], sys.argv[3]))
    if command == "leaves":
        print("\n".join(sorted(leaves())))
        sys.exit(0)
    print("usage: python3 -m support.openapi reset FOLDER | cover FOLDER E2E_TESTS_DIR | leaves",
          file=sys.stderr)
    sys.exit(2)
