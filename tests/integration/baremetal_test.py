# SPDX-License-Identifier: Apache-2.0
"""Runs the bare-metal relay checks inside a private network namespace of their own (an
unprivileged user namespace mapped to root, so `ip addr add` works without touching the host)."""
import os
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))


class BareMetalNamespaceTest(unittest.TestCase):
    def test_relay_in_a_private_network(self):
        probe = subprocess.run(["unshare", "-rn", "ip", "link", "set", "lo", "up"],
                               capture_output=True, text=True)
        if probe.returncode != 0:
            self.skipTest("no private network namespace here: " + probe.stderr.strip())
        res = subprocess.run(["unshare", "-rn", sys.executable, "-m", "unittest", "-v",
                              "baremetal_ns"], cwd=HERE, capture_output=True, text=True,
                             timeout=240)
        self.assertEqual(res.returncode, 0, res.stdout + res.stderr)
        self.assertIn("OK", res.stderr)


if __name__ == "__main__":
    unittest.main()
