# SPDX-License-Identifier: Apache-2.0
"""Runs the full-disk checks inside a private mount namespace (root only), so that small tmpfs
mounts can stand for full disks without touching the host."""
import unittest

from agent_harness import run_module_in_mount_namespace


class DiskFullNamespaceTest(unittest.TestCase):
    def test_full_disks_in_a_private_mount_namespace(self):
        run_module_in_mount_namespace(self, "diskfull_ns")


if __name__ == "__main__":
    unittest.main()
