"""Several depot instances storing into one GlusterFS volume: every upload is visible whole from
every instance, generated names never collide across instances, and concurrent saves of one JSON
name leave one whole document."""

import concurrent.futures
import json
import os
import re
import shutil
import subprocess
import tempfile
import threading
import time
import unittest
import urllib.parse

import cluster_fixture as cf

STAMP_NAME = re.compile(r"^(\d{10})(\d{4})\.png$")


def start_local_depot(workdir, port):
    """One depot in workdir on a local disk, for the same tests off the volume."""
    os.makedirs(os.path.join(workdir, "conf"), exist_ok=True)
    os.makedirs(os.path.join(workdir, "tmp"), exist_ok=True)
    with open(os.path.join(workdir, "conf", "app.ini"), "w") as f:
        f.write("[app]\nRunMode = release\nHttpPort = %d\nApiUrl = http://127.0.0.1:%d/download\n"
                % (port, port))
    out = open(os.path.join(workdir, "out.log"), "ab")
    proc = subprocess.Popen([os.path.join(cf.ROOT, "build", "depot")], cwd=workdir, stdout=out,
                            stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                            env=dict(os.environ, TMPDIR=os.path.join(workdir, "tmp"), DEPOT_MODE="release"))
    out.close()
    for _ in range(100):
        try:
            if cf.Client(port, timeout=2).request("OPTIONS", "/").status == 204:
                return proc
        except OSError:
            pass
        time.sleep(0.1)
    proc.kill()
    raise AssertionError("local depot on port %d did not start" % port)


class SharedVolumeTest(unittest.TestCase):
    cluster = None  # set by run.py

    def setUp(self):
        self.c = self.cluster
        self.ports = [self.c.instance_port(k) for k in range(1, self.c.instances + 1)]

    def test_every_upload_through_nginx_is_the_same_bytes_from_every_instance(self):
        total, workers = 3000, 12
        before = [self.c.posts_handled(k) for k in range(1, self.c.instances + 1)]
        uploads = {}  # link -> (ident, size)
        lock = threading.Lock()

        def one_upload(worker, seq, state):
            client = state.setdefault("c", cf.Client(self.c.port))
            # Every hundredth body is large enough for depot to hold it in a temporary file, which
            # then crosses from the local $TMPDIR to the volume.
            size = cf.LARGE_UPLOAD if seq % 100 == 0 else 512 + (seq * 7919) % 16384
            ident = "bulk-%d" % seq
            reply = cf.upload_image(client, cf.payload(ident, size))
            if reply.status != 200 or reply.envelope()["code"] != 0:
                return False, "%d %r" % (reply.status, reply.body[:200])
            with lock:
                uploads[cf.link_path(reply.envelope()["data"]["path_url"])] = (ident, size)
            return True, ""

        results = cf.Load(workers, one_upload, total, seconds=400).start().join()
        failed = [r for r in results if not r[4]]
        self.assertEqual(failed, [], "uploads through nginx failed")
        self.assertEqual(len(results), total, "the load ended before all uploads were sent")
        self.assertEqual(len(uploads), total, "two uploads were answered with the same link")

        # least_conn spreads concurrent uploads; an instance that got almost none was left out.
        for k in range(1, self.c.instances + 1):
            handled = self.c.posts_handled(k) - before[k - 1]
            self.assertGreater(handled, total // (4 * self.c.instances),
                               "instance %d handled only %d of %d uploads" % (k, handled, total))

        local = threading.local()

        def check(item):
            (link, (ident, size)), port = item
            clients = getattr(local, "clients", None)
            if clients is None:
                clients = local.clients = {}
            client = clients.setdefault(port, cf.Client(port))
            reply = client.request("GET", link)
            if reply.status != 200:
                return "%s from :%d: status %d" % (link, port, reply.status)
            if reply.body != cf.payload(ident, size):
                return "%s from :%d: %d bytes, not the %d uploaded" % (link, port, len(reply.body), size)
            return None

        jobs = [(item, port) for item in uploads.items() for port in self.ports]
        with concurrent.futures.ThreadPoolExecutor(workers) as pool:
            wrong = [w for w in pool.map(check, jobs) if w]
        self.assertEqual(wrong[:10], [], "%d of %d downloads differ" % (len(wrong), len(jobs)))

    def _same_second_burst(self, ports, root, per_port):
        """Uploads fired at all ports in one chosen second T while a third of the names of T are
        already taken by other files: each upload must get a free name of its own, and the files
        already there must stay as they were."""
        def put(folder, name, content):
            with open(os.path.join(folder, name), "wb") as f:
                f.write(content)

        def lay_out(folder, names, content_of):
            with concurrent.futures.ThreadPoolExecutor(8) as pool:
                list(pool.map(lambda n: put(folder, n, content_of(n)), names))

        # Files on the volume take milliseconds each: time a few (hidden, so no test reads them)
        # to choose a second far enough ahead.
        scratch = tempfile.mkdtemp(prefix=".calibrate-", dir=root)
        started = time.time()
        lay_out(scratch, [".c%d" % i for i in range(100)], lambda n: b"x")
        lead = int((time.time() - started) * 30 * 1.5) + 3
        shutil.rmtree(scratch, ignore_errors=True)
        for _ in range(3):
            second = int(time.time()) + lead
            month = time.strftime("%Y%m", time.localtime(second))
            folder = os.path.join(root, "files", "img", month)
            os.makedirs(folder, exist_ok=True)
            decoys = ["%d%d.png" % (second, r) for r in range(1000, 9999, 3)]
            started = time.time()
            lay_out(folder, decoys, lambda n: b"decoy " + n.encode())
            if time.time() < second - 1:
                break
            lead = int((time.time() - started) * 2) + 3
        else:
            self.fail("could not lay out the taken names ahead of the burst second")

        clients = [(cf.Client(port), port) for port in ports for _ in range(per_port)]
        for client, _ in clients:
            client.request("OPTIONS", "/")  # connected before the second starts
        gate = threading.Barrier(len(clients))
        replies = [None] * len(clients)

        def fire(i):
            client, port = clients[i]
            ident = "burst-%d-%d-%d" % (second, port, i)
            content = cf.payload(ident, 2048 + i)
            gate.wait()
            time.sleep(max(0.0, second + 0.01 - time.time()))
            try:
                replies[i] = (ident, content, cf.upload_image(client, content))
            except Exception as e:
                replies[i] = (ident, content, e)
            finally:
                client.close()

        threads = [threading.Thread(target=fire, args=(i,)) for i in range(len(clients))]
        for t in threads:
            t.start()
        for t in threads:
            t.join(120)

        paths, in_second = {}, 0
        for ident, content, reply in replies:
            self.assertIsInstance(reply, cf.Reply, "upload %s failed: %r" % (ident, reply))
            self.assertEqual(reply.status, 200)
            env = reply.envelope()
            self.assertEqual(env["code"], 0, "upload %s was refused: %r" % (ident, reply.body))
            path = env["data"]["path"]
            self.assertNotIn(path, paths, "%s and %s were given the same name" % (paths.get(path), ident))
            paths[path] = ident
            name = os.path.basename(path)
            m = STAMP_NAME.match(name)
            self.assertIsNotNone(m, "unexpected generated name %s" % name)
            self.assertNotIn(name, set(decoys), "upload %s was named after a taken file" % ident)
            in_second += int(m.group(1)) == second
            with open(os.path.join(root, path[len("./download/"):]), "rb") as f:
                self.assertEqual(f.read(), content, "%s does not hold the bytes of %s" % (path, ident))
        # With a third of the names of T taken, an upload in T meets a taken name with odds of 1 in
        # 3; without enough of them in T the test proved nothing.
        self.assertGreaterEqual(in_second, len(replies) // 3,
                                "only %d of %d uploads landed in the chosen second" % (in_second, len(replies)))
        for name in decoys:
            with open(os.path.join(folder, name), "rb") as f:
                self.assertEqual(f.read(), b"decoy " + name.encode(), "taken name %s was overwritten" % name)

    def test_same_second_uploads_on_the_volume_get_names_of_their_own(self):
        # On the FUSE mount the no-replace rename is refused as unsupported and depot falls back to
        # a hard link, which refuses a taken name as well.
        self._same_second_burst(self.ports, self.c.volume_root(), per_port=30)

    def test_same_second_uploads_on_a_local_disk_get_names_of_their_own(self):
        # The same race where the no-replace rename itself is available: three processes over one
        # local folder.
        base = tempfile.mkdtemp(prefix="depot-cluster-local-")
        shared = os.path.join(base, "shared")
        os.makedirs(shared)
        port = cf.free_port_block(3)
        procs, mounts = [], []
        try:
            for k in range(3):
                workdir = os.path.join(base, "i%d" % k)
                os.makedirs(os.path.join(workdir, "download"))
                subprocess.run(["mount", "--bind", shared, os.path.join(workdir, "download")], check=True)
                mounts.append(os.path.join(workdir, "download"))
                procs.append(start_local_depot(workdir, port + k))
            self._same_second_burst([port + k for k in range(3)], shared, per_port=30)
        finally:
            for p in procs:
                p.kill()
                p.wait()
            for m in mounts:
                subprocess.run(["umount", m])
            shutil.rmtree(base, ignore_errors=True)

    def test_one_json_name_saved_from_all_instances_at_once_is_one_whole_document(self):
        json_dir = os.path.join(self.c.volume_root(), "files", "json")
        os.makedirs(json_dir, exist_ok=True)
        writers_per_instance, rounds = 4, 6
        for round_no in range(rounds):
            docs = {}
            jobs = []
            for port in self.ports:
                for w in range(writers_per_instance):
                    writer = "%d-%d" % (port, w)
                    # Sizes up to 256 KiB make the writes long enough to overlap.
                    doc = {"round": round_no, "writer": writer,
                           "pad": "x" * (1024 + (hash((round_no, writer)) % (256 * 1024)))}
                    text = json.dumps(doc, sort_keys=True, separators=(",", ":")).encode()
                    docs[text] = writer
                    jobs.append((port, text))
            gate = threading.Barrier(len(jobs))

            def save(job):
                port, text = job
                client = cf.Client(port)
                client.request("OPTIONS", "/")
                body = "data=%s&name=shared" % urllib.parse.quote(text.decode())
                gate.wait()
                try:
                    return text, client.request("POST", "/upload_json", body.encode(),
                                                {"Content-Type": "application/x-www-form-urlencoded"})
                finally:
                    client.close()

            with concurrent.futures.ThreadPoolExecutor(len(jobs)) as pool:
                results = list(pool.map(save, jobs))
            for text, reply in results:
                self.assertEqual(reply.status, 200)
                self.assertEqual(reply.body, text, "a save was answered with other bytes than its own document "
                                 "(%d bytes back for %d sent)" % (len(reply.body), len(text)))
            seen = set()
            for port in self.ports:
                reply = cf.Client(port).request("GET", "/download/files/json/shared.json")
                self.assertEqual(reply.status, 200, "round %d: instance :%d does not find the document "
                                 "another instance saved" % (round_no, port))
                self.assertIn(reply.body, docs, "round %d: instance :%d reads %d bytes that are no whole "
                              "document that was posted" % (round_no, port, len(reply.body)))
                seen.add(reply.body)
            self.assertEqual(len(seen), 1, "round %d: instances disagree on the stored document" % round_no)
            with open(os.path.join(json_dir, "shared.json"), "rb") as f:
                self.assertIn(f.read(), seen, "the volume holds another document than the instances serve")
