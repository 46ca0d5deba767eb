"""keldagw's web front as monitoring and scripts meet it: /metrics through promtool, writes over the API, and
requests that must fail clearly while the gateway keeps serving. Against keldasim cards."""

import http.client
import json
import os
import re
import shutil
import socket
import subprocess

import pytest
from pymodbus.client import ModbusTcpClient

from conftest import HANG, Gateway, Sim


def http_port(gateway):
    return next(e["port"] for e in gateway.events if e["event"] == "listen" and e.get("front") == "http")


def outputs(sim, card):
    line = sim.control("status {}".format(card))[0]
    return int(re.search(r"outputs (0x[0-9A-Fa-f]{8})", line).group(1), 16)


def request(port, method, path, body=None, headers=None):
    """One request on its own connection: (status, headers, body)."""
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=HANG)
    try:
        connection.request(method, path, body=body, headers=headers or {})
        response = connection.getresponse()
        return response.status, dict(response.getheaders()), response.read()
    finally:
        connection.close()


def error_of(body):
    return json.loads(body)["error"]


def metrics(port):
    status, headers, body = request(port, "GET", "/metrics")
    assert status == 200
    assert headers["Content-Type"].startswith("text/plain; version=0.0.4")
    return body.decode()


def sample(text, name):
    """The value of one sample ("name{labels}"), None when absent."""
    m = re.search(r"^{} (\S+)$".format(re.escape(name)), text, re.M)
    return float(m.group(1)) if m else None


def until(read, accept):
    import time
    deadline = time.monotonic() + HANG
    value = read()
    while not accept(value) and time.monotonic() < deadline:
        value = read()
    return value


@pytest.fixture
def rig():
    sim = Sim(cards=2)
    gateway = Gateway([sim.address(0), sim.address(1)], ["--http", "127.0.0.1:0"])
    yield sim, gateway, http_port(gateway)
    gateway.stop()
    sim.stop()


def test_metrics_pass_promtool_and_follow_the_cards(rig):
    sim, gateway, port = rig
    promtool = shutil.which("promtool")
    assert promtool, "promtool is not installed (Debian package prometheus; scripts/setup installs it)"
    before = metrics(port)
    assert sample(before, 'keldagw_card_link_up{card="card0"}') == 1
    assert sample(before, 'keldagw_card_info{card="card1",unit="2",address="net:%s"}' % sim.address(1)) == 1

    # Drive the cards: an input, a write over HTTP, Modbus requests with an exception.
    sim.set_inputs(0x5, card=0)
    status, _, body = request(port, "POST", "/api/cards/card1/out/4", "on")
    assert status == 200, body
    assert outputs(sim, 1) == 0x10
    client = ModbusTcpClient("127.0.0.1", port=gateway.port, timeout=HANG, retries=0)
    assert client.connect()
    assert not client.read_coils(0, 8, slave=1).isError()
    assert client.read_coils(0, 8, slave=9).exception_code == 10
    client.close()

    after = until(lambda: metrics(port), lambda t: sample(t, 'keldagw_card_reports_total{card="card0"}')
                  > sample(before, 'keldagw_card_reports_total{card="card0"}'))
    for card in ("card0", "card1"):
        assert sample(after, 'keldagw_card_reports_total{card="%s"}' % card) \
            > sample(before, 'keldagw_card_reports_total{card="%s"}' % card)
    assert sample(after, 'keldagw_card_writes_total{card="card1"}') == 1
    assert sample(after, 'keldagw_card_writes_failed_total{card="card1"}') == 0
    assert sample(after, 'keldagw_card_writes_total{card="card0"}') == 0
    assert sample(after, 'keldagw_card_reports_lost_total{card="card0"}') == 0
    assert 0 <= sample(after, 'keldagw_card_last_report_age_seconds{card="card0"}') < 3600
    assert sample(after, 'keldagw_modbus_requests_total{function="1"}') == 2
    assert sample(after, 'keldagw_modbus_exceptions_total{code="10"}') == 1
    assert sample(after, 'keldagw_report_publish_seconds_count{front="http"}') \
        > sample(before, 'keldagw_report_publish_seconds_count{front="http"}')
    check = subprocess.run([promtool, "check", "metrics"], input=after, capture_output=True, text=True,
                           timeout=HANG)
    assert check.returncode == 0, check.stdout + check.stderr

    sim.stop()
    down = until(lambda: metrics(port), lambda t: sample(t, 'keldagw_card_link_up{card="card1"}') == 0)
    assert sample(down, 'keldagw_card_link_up{card="card0"}') == 0
    assert sample(down, 'keldagw_card_link_up{card="card1"}') == 0


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def test_mqtt_figures_move_with_the_card(tmp_path):
    mosquitto = shutil.which("mosquitto") or "/usr/sbin/mosquitto"
    assert os.path.exists(mosquitto), "mosquitto is not installed (scripts/setup installs it)"
    port = free_port()
    (tmp_path / "mosquitto.conf").write_text(
        "listener {} 127.0.0.1\nallow_anonymous true\npersistence false\n".format(port))
    broker = subprocess.Popen([mosquitto, "-c", str(tmp_path / "mosquitto.conf")], stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
    sim = Sim(cards=1)
    gateway = Gateway([sim.address(0)], ["--http", "127.0.0.1:0", "--mqtt", "127.0.0.1:{}".format(port)])
    http = http_port(gateway)
    try:
        before = until(lambda: metrics(http), lambda t: sample(t, "keldagw_mqtt_connected") == 1)
        assert sample(before, "keldagw_mqtt_connected") == 1
        sim.set_inputs(0x3, card=0)
        after = until(lambda: metrics(http), lambda t: sample(t, 'keldagw_report_publish_seconds_count{front="mqtt"}')
                      > sample(before, 'keldagw_report_publish_seconds_count{front="mqtt"}'))
        assert sample(after, "keldagw_mqtt_published_total") > sample(before, "keldagw_mqtt_published_total")
        assert sample(after, "keldagw_mqtt_dropped_total") == 0
        check = subprocess.run([shutil.which("promtool"), "check", "metrics"], input=after, capture_output=True,
                               text=True, timeout=HANG)
        assert check.returncode == 0, check.stdout + check.stderr
        broker.terminate()
        broker.wait(HANG)
        assert sample(until(lambda: metrics(http), lambda t: sample(t, "keldagw_mqtt_connected") == 0),
                      "keldagw_mqtt_connected") == 0
    finally:
        gateway.stop()
        sim.stop()
        if broker.poll() is None:
            broker.kill()
            broker.wait()


@pytest.mark.parametrize("method, path, body, headers, status, says", [
    ("GET", "/no/such/page", None, {}, 404, "Nothing here: /no/such/page"),
    ("POST", "/api/cards/card0/out/3", "switch it", {}, 400, 'must be on or off, not "switch it"'),
    ("POST", "/api/cards/card0/out/3", "x" * (1 << 20), {}, 413, "at most 4096 bytes"),
    ("POST", "/api/cards/card0/out/99", "on", {}, 404, "no output 99 (outputs 0 to 31)"),
    ("POST", "/api/cards/press9/out/1", "on", {}, 404, "no card press9"),
    ("GET", "/api/cards/card0/out/1", None, {}, 405, "use POST"),
    ("GET", "/api/cards", None, {"X-Filler": "y" * 20000}, 400, "cannot be read"),
], ids=["bad path", "bad body", "oversized body", "no such line", "no such card", "write by GET",
        "oversized header"])
def test_bad_requests_get_clear_errors(rig, method, path, body, headers, status, says):
    sim, gateway, port = rig
    got, answer_headers, answer = request(port, method, path, body, headers)
    assert got == status
    assert answer_headers["Content-Type"].startswith("application/json")
    assert says in error_of(answer)
    assert outputs(sim, 0) == 0
    # And it keeps serving.
    assert request(port, "GET", "/api/cards")[0] == 200
    assert request(port, "POST", "/api/cards/card0/out/2", "on")[0] == 200
    assert outputs(sim, 0) == 0x4


def test_garbage_is_refused_and_the_gateway_keeps_serving(rig):
    sim, gateway, port = rig
    with socket.create_connection(("127.0.0.1", port), timeout=HANG) as s:
        s.sendall(b"\x16\x03\x01 not HTTP at all\r\n\r\n")
        assert s.recv(4096).startswith(b"HTTP/1.1 400 ")
    assert request(port, "GET", "/api/cards")[0] == 200


def test_writes_need_the_token_when_one_is_set(tmp_path):
    token = tmp_path / "token"
    token.write_text("r4nd0m-t0ken\n")
    sim = Sim(cards=1)
    gateway = Gateway([sim.address(0)], ["--http", "127.0.0.1:0", "--http-token-file", str(token)])
    port = http_port(gateway)
    try:
        for headers, status in (({}, 401), ({"Authorization": "Bearer wrong"}, 401),
                                ({"Authorization": "Basic r4nd0m-t0ken"}, 401)):
            got, answer_headers, body = request(port, "POST", "/api/cards/card0/out/0", "on", headers)
            assert got == status
            assert answer_headers["WWW-Authenticate"] == 'Bearer realm="keldagw"'
            assert outputs(sim, 0) == 0
        # The log comes through a pipe of its own: wait for its lines.
        refusals = lambda: [e["reason"] for e in gateway.events if e["event"] == "refuse" and e.get("front") == "http"]
        with gateway.changed:
            gateway.changed.wait_for(lambda: len(refusals()) >= 3, HANG)
        assert refusals() == ["write without the token", "write with a wrong token", "write without the token"]
        # Reads stay open.
        status, _, body = request(port, "GET", "/api/cards")
        assert status == 200 and json.loads(body)["gateway"]["tokenRequired"] is True
        got, _, body = request(port, "POST", "/api/cards/card0/out/0", "on", {"Authorization": "Bearer r4nd0m-t0ken"})
        assert got == 200, body
        assert outputs(sim, 0) == 0x1
    finally:
        gateway.stop()
        sim.stop()


def test_read_only_refuses_writes():
    sim = Sim(cards=1)
    gateway = Gateway([sim.address(0)], ["--http", "127.0.0.1:0", "--read-only"])
    port = http_port(gateway)
    try:
        got, _, body = request(port, "POST", "/api/cards/card0/out/0", "on")
        assert got == 403
        assert "read-only" in error_of(body)
        assert outputs(sim, 0) == 0
        assert json.loads(request(port, "GET", "/api/cards")[2])["gateway"]["readOnly"] is True
    finally:
        gateway.stop()
        sim.stop()


def read_head(s):
    """The status code and what came after the head so far."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = s.recv(4096)
        if not chunk:
            break
        data += chunk
    head, _, rest = data.partition(b"\r\n\r\n")
    return int(head.split(b" ")[1]), rest


def test_two_hundred_live_clients(rig):
    sim, gateway, port = rig
    sockets = []
    try:
        for _ in range(200):
            s = socket.create_connection(("127.0.0.1", port), timeout=HANG)
            s.sendall(b"GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n\r\n")
            sockets.append(s)
        live, refused = [], 0
        for s in sockets:
            status, rest = read_head(s)
            if status == 200:
                live.append((s, rest))
            else:
                assert status == 503
                while not rest.endswith(b"}"):
                    more = s.recv(4096)
                    assert more, "the refusal has no body"
                    rest += more
                assert "Too many live-update clients (at most 64)" in error_of(rest)
                refused += 1
        assert (len(live), refused) == (64, 136)

        # The gateway keeps serving: a write, which every live client hears.
        assert request(port, "POST", "/api/cards/card1/out/9", "on")[0] == 200
        assert outputs(sim, 1) == 0x200
        for s, seen in live:
            while not re.search(rb'"card":1,.*"changed":\["out9"\]', seen):
                more = s.recv(65536)
                assert more, "a live client was closed"
                seen += more
        text = metrics(port)
        assert sample(text, "keldagw_http_live_clients") == 64
        assert sample(text, "keldagw_http_live_clients_refused_total") == 136
    finally:
        for s in sockets:
            s.close()
    # Gone clients are found at the next write to them, and make room again.
    line = 0
    while sample(metrics(port), "keldagw_http_live_clients") > 0:
        line ^= 1
        sim.set_inputs(line, card=0)
    assert request(port, "GET", "/api/cards")[0] == 200
