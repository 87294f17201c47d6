"""Runs the kernel-log checks inside a private mount namespace (root only), so that the agent's
fixed /var/log/messages can be a temporary file system the test writes without touching the host."""
import os
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))


class KernelLogNamespaceTest(unittest.TestCase):
    def test_kernel_log_in_a_private_mount_namespace(self):
        if os.geteuid() != 0:
            self.skipTest("needs root for a private mount namespace with a tmpfs on /var/log")
        probe = subprocess.run(["unshare", "-m", "--propagation", "private", "mount", "-t",
                                "tmpfs", "probe", "/var/log"], capture_output=True, text=True)
        if probe.returncode != 0:
            self.skipTest("no private mount namespace here: " + probe.stderr.strip())
        res = subprocess.run(["unshare", "-m", "--propagation", "private", sys.executable, "-m",
                              "unittest", "-v", "klog_ns"], cwd=HERE, capture_output=True,
                             text=True, timeout=240)
        self.assertEqual(res.returncode, 0, res.stdout + res.stderr)
        self.assertIn("OK", res.stderr)
        self.assertNotIn("skipped", res.stderr)


if __name__ == "__main__":
    unittest.main()
