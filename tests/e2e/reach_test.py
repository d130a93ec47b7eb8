"""The API reached as a station's Pi reaches it: by a host name from
/etc/hosts or "localhost", and over HTTPS checked against the system's CA
bundle (/etc/ssl/certs/ca-certificates.crt, as Debian and Raspberry Pi OS
keep it).

The view's /etc is the test's own (harness.Machine), so the host names and
the test CA are put into the program's /etc only. The fully static ARMv6
build resolves names without the C library's NSS modules and carries its
own TLS library; scripts/cross-test.sh runs these tests against it under
qemu as well.
"""

import os
import ssl
import subprocess
import tempfile
import unittest

import daemon_test
import harness

HOSTS = """127.0.0.1 localhost
::1 localhost ip6-localhost ip6-loopback
127.0.1.1 raspberrypi
127.0.0.1 incident-api.station.test
"""


def make_test_ca(directory):
    """A CA and a server certificate for localhost and 127.0.0.1 signed by
    it; returns (ca.pem, server.pem, server.key)."""
    def openssl(*args):
        subprocess.run(["openssl", *args], cwd=directory, check=True, capture_output=True)

    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
            "-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=tavel test CA",
            "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
            "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=localhost")
    with open(os.path.join(directory, "server.ext"), "w") as f:
        f.write("subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
                "extendedKeyUsage=serverAuth\n")
    openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
            "-CAcreateserial", "-out", "server.pem", "-days", "2", "-extfile", "server.ext")
    return tuple(os.path.join(directory, name) for name in ("ca.pem", "server.pem", "server.key"))


class ReachTestCase(daemon_test.DaemonTestCase):
    def install(self, text, path):
        """Writes `text` to `path` in the program's view of /etc."""
        result = self.machine.run_command(["sh", "-c", 'cat > "$1"', "sh", path], input=text)
        self.assertExit(result, 0)

    def delivers_alarm_and_pdf(self, api_url):
        self.start(api_url=api_url)
        self.alarm("alarm.json", "R-1")
        self.pdf("R7.pdf")
        requests = self.receiver.wait_until(lambda rs: len(rs) == 2)
        self.assertEqual(sorted(r.incident_id() for r in requests), ["R-1", "R7"])
        self.stop()
        return requests


    def first_failure(self, api_url):
        """The record of the first failed attempt of an alarm sent to `api_url`
        (the daemon is stopped then: its retries would take half a minute)."""
        self.start(api_url=api_url)
        alarm = self.alarm("alarm.json", "R-1")
        [failed] = self.wait_for_records("Upload attempt failed", alarm)
        self.stop()
        return failed


class HostNameTest(ReachTestCase):
    def test_a_name_from_etc_hosts(self):
        self.install(HOSTS, "/etc/hosts")
        requests = self.delivers_alarm_and_pdf(
            f"http://incident-api.station.test:{self.receiver.port}")
        self.assertEqual(requests[0].headers["host"],
                         f"incident-api.station.test:{self.receiver.port}")

    def test_localhost(self):
        self.install(HOSTS, "/etc/hosts")
        self.delivers_alarm_and_pdf(f"http://localhost:{self.receiver.port}")

    def test_an_unknown_name_is_a_failure_that_names_it(self):
        self.install(HOSTS, "/etc/hosts")
        failed = self.first_failure("http://no-such-host.station.test:9")
        self.assertIn("no-such-host.station.test", failed.split(" error=", 1)[1])


class HttpsTest(ReachTestCase):
    @classmethod
    def setUpClass(cls):
        cls._certificates = tempfile.TemporaryDirectory()
        cls.ca, server_cert, server_key = make_test_ca(cls._certificates.name)
        cls.tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        cls.tls.load_cert_chain(server_cert, server_key)

    @classmethod
    def tearDownClass(cls):
        cls._certificates.cleanup()

    def setUp(self):
        super().setUp()
        self.receiver.close()
        self.receiver = daemon_test.Receiver(tls=self.tls)
        self.receiver._server.handle_error = lambda *args: None  # refused handshakes
        self.addCleanup(self.receiver.close)

    def test_a_server_the_systems_ca_bundle_vouches_for(self):
        with open(self.ca) as f:
            self.install(f.read(), "/etc/ssl/certs/ca-certificates.crt")
        self.install(HOSTS, "/etc/hosts")
        self.delivers_alarm_and_pdf(f"https://localhost:{self.receiver.port}")

    def test_a_server_the_bundle_does_not_vouch_for_gets_nothing(self):
        failed = self.first_failure(self.receiver.url)
        self.assertIn("certificate", failed.split(" error=", 1)[1])
        self.assertEqual(self.receiver.requests, [])


if __name__ == "__main__":
    unittest.main()
