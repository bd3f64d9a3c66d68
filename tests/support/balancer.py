"""nginx as a throwaway round-robin balancer in front of several `liftpass start` processes.

One nginx master with one worker (so round robin is one rotation over the instances), its
configuration, pid file, logs and temporary files in a directory of its own. The `upstream`
and `location` blocks are those of the deployment guide.

    balancer = Balancer(workdir, [("127.0.0.1", 7001), ("127.0.0.1", 7002)]).start()
    balancer.port                    # where clients connect
    balancer.stop()
"""

import os
import subprocess

from support.client import Client
from support.net import free_port, wait_listening

CONF = """worker_processes 1;
daemon off;
pid {work}/nginx.pid;
error_log {work}/error.log;
events {{ worker_connections 4096; }}
http {{
  access_log {work}/access.log;
  client_body_temp_path {work}/body;
  proxy_temp_path {work}/proxy;
  fastcgi_temp_path {work}/fastcgi;
  uwsgi_temp_path {work}/uwsgi;
  scgi_temp_path {work}/scgi;

  upstream liftpass {{
    # A 503 retried elsewhere must not leave the instance out (502 for everything while
    # every instance is out).
{servers}
  }}
  server {{
    listen {host}:{port};
    location / {{
      proxy_pass http://liftpass;
      # A floor query waits its turn at the instance's gate, four seconds per query ahead of it.
      proxy_read_timeout {read_timeout};
      # Another instance gets the request when one is down or ends while it waits; one retry.
      proxy_next_upstream error timeout http_503;
      proxy_next_upstream_tries 2;
    }}
  }}
}}
"""


class Balancer:
    """One nginx process balancing over `upstreams`, a list of (host, port); `read_timeout`
    is its proxy_read_timeout (the deployment guide's 90s, or longer for tests that queue
    more than the gate's limit)."""

    def __init__(self, workdir, upstreams, host="127.0.0.1", port=None, read_timeout="1h"):
        self.workdir = os.fspath(workdir)
        self.host = host
        self.port = port or free_port(host)
        self.conf_path = os.path.join(self.workdir, "nginx.conf")
        servers = "\n".join(f"    server {h}:{p} max_fails=0;" for h, p in upstreams)
        os.makedirs(self.workdir, exist_ok=True)
        with open(self.conf_path, "w") as f:
            f.write(CONF.format(work=self.workdir, servers=servers, host=host, port=self.port,
                                read_timeout=read_timeout))
        self.client = Client(host, self.port)
        self.proc = None

    def start(self, timeout=30):
        # -e: nginx opens its error log before reading the configuration; keep it here too.
        with open(os.path.join(self.workdir, "stderr.txt"), "wb") as err:
            self.proc = subprocess.Popen(
                ["nginx", "-c", self.conf_path, "-p", self.workdir,
                 "-e", os.path.join(self.workdir, "error.log")],
                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err)
        wait_listening(self.proc, self.host, self.port, timeout, "nginx", self.error_log)
        return self

    def error_log(self):
        """What nginx reported: its standard error and its error log."""
        text = ""
        for name in ("stderr.txt", "error.log"):
            try:
                with open(os.path.join(self.workdir, name), encoding="utf-8",
                          errors="replace") as f:
                    text += f.read()
            except FileNotFoundError:
                pass
        return text

    def stop(self):
        """Fast shutdown of master and worker; waits for the master to end."""
        if self.proc is None or self.proc.poll() is not None:
            return
        self.proc.terminate()
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
