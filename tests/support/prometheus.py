"""Debian's Prometheus and Alertmanager on loopback for the tests, and a webhook receiver
that keeps what Alertmanager sends.

    with WebhookReceiver() as hook, Alertmanager(dir, hook.url) as am, \\
            Prometheus(dir, targets, rules=path, alertmanager=am.addr) as prom:
        prom.alerts()      # /api/v1/alerts: [{"labels": ..., "state": "pending"|"firing"}]
        prom.query("up")   # /api/v1/query: the result vector
        hook.alerts()      # every alert of every notification, in order of arrival
"""

import http.server
import json
import pathlib
import subprocess
import threading
import urllib.parse
import urllib.request

from support.net import free_port, wait_listening
from support.polling import wait_until


class _Process:
    """A server process with its output in a file of its folder; stopped on leaving."""

    def __init__(self, workdir, name, args):
        self.workdir = pathlib.Path(workdir)
        self.workdir.mkdir(parents=True, exist_ok=True)
        self.port = free_port()
        self.addr = f"127.0.0.1:{self.port}"
        self.log_path = self.workdir / f"{name}.log"
        with open(self.log_path, "wb") as log:
            self.proc = subprocess.Popen(args(self), stdout=log, stderr=log,
                                         stdin=subprocess.DEVNULL)
        try:
            wait_listening(self.proc, "127.0.0.1", self.port, 60, name,
                           lambda: self.log_path.read_text(errors="replace"))
            # Both answer 503 on /-/ready until they have loaded their state.
            wait_until(self._ready, f"{name} ready", timeout=60)
        except BaseException:
            self.stop()
            raise

    def _ready(self):
        try:
            with urllib.request.urlopen(f"http://{self.addr}/-/ready", timeout=5) as reply:
                return reply.status == 200
        except OSError:
            return False

    def get(self, path, timeout=5):
        with urllib.request.urlopen(f"http://{self.addr}{path}", timeout=timeout) as reply:
            return json.load(reply)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


class Prometheus(_Process):
    """Scrapes `targets` (host:port) in the job "liftpass" every `interval` seconds and
    evaluates `rules` as often, sending alerts to `alertmanager` (host:port) if given;
    `external_labels` go into the global section, as an operator's would."""

    def __init__(self, workdir, targets, rules=None, alertmanager=None, interval=1,
                 external_labels=None):
        workdir = pathlib.Path(workdir)
        workdir.mkdir(parents=True, exist_ok=True)
        config = {
            "global": {"scrape_interval": f"{interval}s", "scrape_timeout": f"{interval}s",
                       "evaluation_interval": f"{interval}s",
                       **({"external_labels": external_labels} if external_labels else {})},
            "scrape_configs": [{"job_name": "liftpass",
                                "static_configs": [{"targets": list(targets)}]}],
        }
        if rules:
            config["rule_files"] = [str(rules)]
        if alertmanager:
            config["alerting"] = {
                "alertmanagers": [{"static_configs": [{"targets": [alertmanager]}]}]}
        # JSON is YAML.
        (workdir / "prometheus.yml").write_text(json.dumps(config, indent=2))
        super().__init__(workdir, "prometheus", lambda p: [
            "prometheus", f"--config.file={workdir / 'prometheus.yml'}",
            f"--storage.tsdb.path={workdir / 'data'}", f"--web.listen-address={p.addr}",
            # Firing alerts go to Alertmanager again every second, not every minute.
            "--rules.alert.resend-delay=1s"])

    def alerts(self):
        return self.get("/api/v1/alerts")["data"]["alerts"]

    def query(self, expr):
        return self.get("/api/v1/query?" + urllib.parse.urlencode({"query": expr}))[
            "data"]["result"]

    def rules(self):
        return self.get("/api/v1/rules")["data"]["groups"]


class Alertmanager(_Process):
    """One Alertmanager, not clustered, that sends every alert to `webhook_url` at once,
    resolved ones included."""

    def __init__(self, workdir, webhook_url):
        workdir = pathlib.Path(workdir)
        workdir.mkdir(parents=True, exist_ok=True)
        config = {
            "route": {"receiver": "test", "group_by": ["alertname", "instance"],
                      "group_wait": "0s", "group_interval": "1s", "repeat_interval": "1h"},
            "receivers": [{"name": "test", "webhook_configs": [
                {"url": webhook_url, "send_resolved": True}]}],
        }
        (workdir / "alertmanager.yml").write_text(json.dumps(config, indent=2))
        super().__init__(workdir, "alertmanager", lambda p: [
            "prometheus-alertmanager", f"--config.file={workdir / 'alertmanager.yml'}",
            f"--storage.path={workdir / 'am-data'}", f"--web.listen-address={p.addr}",
            "--cluster.listen-address="])


class WebhookReceiver:
    """An HTTP server on loopback keeping the JSON bodies posted to it."""

    def __init__(self):
        self._bodies = []
        self._lock = threading.Lock()
        receiver = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
                with receiver._lock:
                    receiver._bodies.append(json.loads(body))
                self.send_response(200)
                self.send_header("Content-Length", "0")
                self.end_headers()

            def log_message(self, *args):
                pass

        self._server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self._server.server_address[1]}/alerts"
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)
        self._thread.start()

    def alerts(self):
        with self._lock:
            return [alert for body in self._bodies for alert in body["alerts"]]

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self._server.shutdown()
        self._server.server_close()
