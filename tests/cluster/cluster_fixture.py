"""The cluster under test: contrib/cluster/up and down driven from Python, plain HTTP to nginx
and to each instance, and uploads whose bytes say who they are, so that any stored file can be
checked for being whole and for being the one it claims to be."""

import hashlib
import http.client
import json
import os
import random
import socket
import subprocess
import threading
import time
import uuid

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
UP = os.path.join(ROOT, "contrib", "cluster", "up")
DOWN = os.path.join(ROOT, "contrib", "cluster", "down")

# Bodies above this are held in a temporary file under $TMPDIR by depot, and so reach the volume
# by a copy across file systems rather than a write from memory.
LARGE_UPLOAD = (1 << 20) + 200 * 1024


def free_port_block(count):
    """A base port such that base .. base+count-1 are free on 127.0.0.1."""
    rng = random.Random()
    for _ in range(200):
        base = rng.randrange(20000, 32000 - count)  # below the ephemeral range
        sockets = []
        try:
            for port in range(base, base + count):
                s = socket.socket()
                s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                s.bind(("127.0.0.1", port))
                sockets.append(s)
            return base
        except OSError:
            continue
        finally:
            for s in sockets:
                s.close()
    raise RuntimeError("no block of free ports")


# --- payloads ------------------------------------------------------------------------------------

def payload(ident, size):
    """size bytes that name themselves: a header line with the id and the size, then bytes that
    follow from the id. A cut, a mix of two uploads or a swap shows in verify_payload."""
    head = b"depot-cluster %s %d\n" % (ident.encode(), size)
    body = random.Random(ident).randbytes(max(0, size - len(head)))
    return (head + body)[:size] if size >= len(head) else head


def payload_ident(data):
    """The id a stored file claims, or None when it is not whole and its own bytes."""
    line, _, _ = data.partition(b"\n")
    parts = line.split(b" ")
    if len(parts) != 3 or parts[0] != b"depot-cluster":
        return None
    ident, size = parts[1].decode(), int(parts[2])
    return ident if data == payload(ident, size) else None


def multipart(fields, file_field, file_name, content):
    boundary = "depotcluster" + uuid.uuid4().hex
    parts = []
    for name, value in fields.items():
        parts.append(("--%s\r\nContent-Disposition: form-data; name=\"%s\"\r\n\r\n%s\r\n"
                      % (boundary, name, value)).encode())
    parts.append(("--%s\r\nContent-Disposition: form-data; name=\"%s\"; filename=\"%s\"\r\n"
                  "Content-Type: application/octet-stream\r\n\r\n" % (boundary, file_field, file_name)).encode())
    parts.append(content)
    parts.append(("\r\n--%s--\r\n" % boundary).encode())
    return b"".join(parts), "multipart/form-data; boundary=" + boundary


# --- HTTP ----------------------------------------------------------------------------------------

class Reply:
    def __init__(self, status, headers, body):
        self.status, self.headers, self.body = status, headers, body

    def envelope(self):
        return json.loads(self.body)


class Client:
    """One keep-alive connection to one port; reconnects after a failure."""

    def __init__(self, port, timeout=60):
        self.port, self.timeout, self.conn = port, timeout, None

    def request(self, method, path, body=None, headers=None, chunk_pause=None, chunk_size=64 * 1024):
        """Sends one request. With chunk_pause the body goes out in chunk_size pieces with a pause
        between them, so that the request stays in flight at the server for a while."""
        if self.conn is None:
            self.conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=self.timeout)
        try:
            hdrs = dict(headers or {})
            if body is None or chunk_pause is None:
                self.conn.request(method, path, body=body, headers=hdrs)
            else:
                hdrs["Content-Length"] = str(len(body))
                self.conn.putrequest(method, path)
                for k, v in hdrs.items():
                    self.conn.putheader(k, v)
                self.conn.endheaders()
                for at in range(0, len(body), chunk_size):
                    self.conn.send(body[at:at + chunk_size])
                    time.sleep(chunk_pause)
            resp = self.conn.getresponse()
            data = resp.read()
            if resp.getheader("Connection", "").lower() == "close":
                self.close()
            return Reply(resp.status, {k.lower(): v for k, v in resp.getheaders()}, data)
        except BaseException:
            self.close()
            raise

    def close(self):
        if self.conn is not None:
            self.conn.close()
            self.conn = None


def upload_image(client, content, name="x.png", **kwargs):
    body, ctype = multipart({}, "file", name, content)
    return client.request("POST", "/upload_img", body, {"Content-Type": ctype}, **kwargs)


def link_path(path_url):
    """/download/... of a path_url (http://127.0.0.1:PORT/download/...)."""
    at = path_url.index("/download/")
    return path_url[at:]


# --- the cluster ---------------------------------------------------------------------------------

class Cluster:
    def __init__(self, instances=3):
        self.instances = instances
        self.state = "/tmp/depot-cluster-test-%d" % os.getpid()
        self.port = free_port_block(instances + 1)
        self.volume = "depot-test-%d" % os.getpid()
        self.env = dict(os.environ,
                        DEPOT_CLUSTER_DIR=self.state,
                        DEPOT_CLUSTER_INSTANCES=str(instances),
                        DEPOT_CLUSTER_PORT=str(self.port),
                        DEPOT_CLUSTER_VOLUME=self.volume,
                        # Bricks on disk take minutes to remove here; depot sees the same volume.
                        DEPOT_CLUSTER_BRICK_TMPFS="4g")
        self.log = os.path.join("/tmp", "depot-cluster-test-%d.log" % os.getpid())

    def _script(self, path):
        with open(self.log, "a") as out:
            done = subprocess.run([path], env=self.env, stdin=subprocess.DEVNULL, stdout=out,
                                  stderr=subprocess.STDOUT, timeout=900)
        if done.returncode != 0:
            with open(self.log) as f:
                tail = f.read()[-3000:]
            raise AssertionError("%s failed with status %d:\n%s" % (path, done.returncode, tail))

    def up(self):
        """Starts the cluster, or whatever part of it is not running."""
        self._script(UP)

    def down(self):
        self._script(DOWN)

    def instance_port(self, k):
        return self.port + k

    def instance_dir(self, k):
        return os.path.join(self.state, "instances", str(k))

    def instance_pid(self, k):
        with open(os.path.join(self.instance_dir(k), "pid")) as f:
            return int(f.read())

    def volume_root(self):
        """The shared volume, as instance 1 mounts it."""
        return os.path.join(self.instance_dir(1), "download")

    def brick(self, n):
        return os.path.join(self.state, "bricks", "b%d" % n)

    def brick_pid(self, n):
        status = subprocess.run(["gluster", "--mode=script", "volume", "status", self.volume, "--xml"],
                                capture_output=True, text=True, timeout=120).stdout
        at = status.index("<path>%s</path>" % self.brick(n))
        pid_at = status.index("<pid>", at) + len("<pid>")
        return int(status[pid_at:status.index("</pid>", pid_at)])

    def gluster(self, *args):
        return subprocess.run(["gluster", "--mode=script", *args], capture_output=True, text=True,
                              timeout=120)

    def posts_handled(self, k, route="/upload_img"):
        """How many POSTs of route instance k has logged."""
        with open(os.path.join(self.instance_dir(k), "out.log"), errors="replace") as f:
            return sum(1 for line in f if "POST" in line and '"%s"' % route in line)

    def kill(self, k, sig):
        pid = self.instance_pid(k)
        os.kill(pid, sig)
        return pid


def wait_gone(pid, timeout):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        try:
            os.kill(pid, 0)
        except ProcessLookupError:
            return True
        try:
            # Here a process whose parent has gone may stay a zombie for a while: ended all the same.
            with open("/proc/%d/stat" % pid) as f:
                if f.read().split(") ", 1)[1].startswith("Z"):
                    return True
        except OSError:
            return True
        time.sleep(0.05)
    return False


def stored_files(root, below="files"):
    """Every visible stored file below root/below, as paths relative to root."""
    found = []
    for folder, dirs, files in os.walk(os.path.join(root, below)):
        dirs[:] = [d for d in dirs if not d.startswith(".")]
        for name in files:
            if not name.startswith("."):
                found.append(os.path.relpath(os.path.join(folder, name), root))
    return found


def digest_tree(root):
    """relative path -> sha256 of every file below root, GlusterFS's own folders (.glusterfs, and
    the .glusterfs-anonymous-inode-* where a heal parks inodes it has not placed yet) left out."""
    out = {}
    for folder, dirs, files in os.walk(root):
        dirs[:] = [d for d in dirs if not (folder == root and d.startswith(".glusterfs"))]
        for name in files:
            path = os.path.join(folder, name)
            with open(path, "rb") as f:
                out[os.path.relpath(path, root)] = hashlib.sha256(f.read()).hexdigest()
    return out


class Load:
    """Workers that each send requests one after the other until a count or a deadline is
    reached, recording every outcome with its start and end time."""

    def __init__(self, workers, make_request, max_requests, seconds):
        self.workers, self.make_request = workers, make_request
        self.max_requests, self.seconds = max_requests, seconds
        self.results = []  # (worker, seq, start, end, ok, detail)
        self.lock = threading.Lock()
        self.counter = 0
        self.stop = threading.Event()

    def _next(self):
        with self.lock:
            if self.counter >= self.max_requests:
                return None
            self.counter += 1
            return self.counter

    def _run(self, worker):
        state = {}
        deadline = self.started + self.seconds
        while not self.stop.is_set() and time.monotonic() < deadline:
            seq = self._next()
            if seq is None:
                break
            start = time.monotonic()
            try:
                ok, detail = self.make_request(worker, seq, state)
            except Exception as e:  # connection reset, timeout: a failed request
                ok, detail = False, "%s: %s" % (type(e).__name__, e)
            with self.lock:
                self.results.append((worker, seq, start, time.monotonic(), ok, detail))
        for v in state.values():
            if isinstance(v, Client):
                v.close()

    def start(self):
        self.started = time.monotonic()
        self.threads = [threading.Thread(target=self._run, args=(w,), daemon=True)
                        for w in range(self.workers)]
        for t in self.threads:
            t.start()
        return self

    def join(self):
        for t in self.threads:
            t.join(self.seconds + 120)
        assert not any(t.is_alive() for t in self.threads), "load workers did not finish"
        return self.results
