# SPDX-License-Identifier: Apache-2.0
"""Runs the kernel-log checks inside a private mount namespace (root only), so that the agent's
fixed /var/log/messages can be a temporary file system the test writes without touching the host."""
import unittest

from agent_harness import run_module_in_mount_namespace


class KernelLogNamespaceTest(unittest.TestCase):
    def test_kernel_log_in_a_private_mount_namespace(self):
        run_module_in_mount_namespace(self, "klog_ns")


if __name__ == "__main__":
    unittest.main()
