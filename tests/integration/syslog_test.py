# SPDX-License-Identifier: Apache-2.0
"""Runs the checks against rsyslogd, logger and logrotate inside a private mount namespace (root
only), so that /var/log can be a temporary file system of the test's own."""
import shutil
import unittest

from agent_harness import run_module_in_mount_namespace


def needs_tools():
    missing = [t for t in ("rsyslogd", "logger", "logrotate") if shutil.which(t) is None]
    if missing:
        raise unittest.SkipTest("not installed: " + ", ".join(missing))


class RotationNamespaceTest(unittest.TestCase):
    def test_every_rotation_mode_restarts_and_a_held_agent(self):
        needs_tools()
        run_module_in_mount_namespace(self, "syslog_ns.RotationTest")


class FormatsAndLinksNamespaceTest(unittest.TestCase):
    def test_the_traditional_format_and_a_linked_log(self):
        needs_tools()
        run_module_in_mount_namespace(self, "syslog_ns.TraditionalFormatTest")
        run_module_in_mount_namespace(self, "syslog_ns.LinkedLogTest")


class BurstNamespaceTest(unittest.TestCase):
    def test_a_burst_beyond_the_memory_bound(self):
        needs_tools()
        run_module_in_mount_namespace(self, "syslog_ns.BurstTest")


if __name__ == "__main__":
    unittest.main()
