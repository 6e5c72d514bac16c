#!/usr/bin/env python3
"""Brings the cluster of contrib/cluster/up up once, runs tests/cluster/*_test.py against it and
takes it down again. Needs root and build/depot. Extra arguments select tests by name part."""

import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import cluster_fixture as cf  # noqa: E402


def main():
    if os.geteuid() != 0:
        print("cluster tests: need root (GlusterFS bricks and FUSE mounts)", file=sys.stderr)
        return 1
    if not os.access(os.path.join(cf.ROOT, "build", "depot"), os.X_OK):
        print("cluster tests: build/depot is missing (scripts/build)", file=sys.stderr)
        return 1

    loader = unittest.TestLoader()
    if len(sys.argv) > 1:
        loader.testNamePatterns = ["*%s*" % p for p in sys.argv[1:]]
    suite = loader.discover(os.path.dirname(os.path.abspath(__file__)), pattern="*_test.py")

    cluster = cf.Cluster(instances=3)
    started = time.monotonic()
    print("cluster tests: starting %d instances behind nginx on 127.0.0.1:%d (log %s)"
          % (cluster.instances, cluster.port, cluster.log), flush=True)
    try:
        cluster.up()
        for case in iterate(suite):
            type(case).cluster = cluster
        result = unittest.TextTestRunner(verbosity=2, stream=sys.stdout).run(suite)
    finally:
        cluster.down()
    passed = result.testsRun - len(result.failures) - len(result.errors) - len(result.skipped)
    print("cluster tests took %.0f s" % (time.monotonic() - started))
    print("cluster: %d passed, %d failed, %d skipped"
          % (passed, len(result.failures) + len(result.errors), len(result.skipped)))
    ok = result.wasSuccessful() and result.testsRun > 0
    if ok:
        os.remove(cluster.log)
    return 0 if ok else 1


def iterate(suite):
    for item in suite:
        if isinstance(item, unittest.TestSuite):
            yield from iterate(item)
        else:
            yield item


if __name__ == "__main__":
    sys.exit(main())
