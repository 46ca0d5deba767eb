"""keldagw's status page in a real browser: Chromium, driven headless through Selenium, against keldasim cards.

With KELDA_SCREENSHOT_DIR set, the page is saved there as keldagw-page.png (the README's picture).
"""

import os
import re
import shutil
import tempfile

import pytest
from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

from conftest import HANG, Gateway, Sim


def http_port(gateway):
    return next(e["port"] for e in gateway.events if e["event"] == "listen" and e.get("front") == "http")


def outputs(sim, card):
    line = sim.control("status {}".format(card))[0]
    return int(re.search(r"outputs (0x[0-9A-Fa-f]{8})", line).group(1), 16)


class Browser:
    """Headless Chromium with a fresh profile, asking for pages in language."""

    def __init__(self, language="en-US"):
        chromium = shutil.which("chromium") or "/usr/bin/chromium"
        driver = shutil.which("chromedriver") or "/usr/bin/chromedriver"
        if not (os.path.exists(chromium) and os.path.exists(driver)):
            pytest.skip("chromium and chromium-driver are not installed (scripts/setup installs them)")
        self.profile = tempfile.mkdtemp(prefix="keldagw-page-")
        options = webdriver.ChromeOptions()
        options.binary_location = chromium
        # Running as root needs --no-sandbox; the rest keeps Chromium from
        # reaching for anything but the page.
        for argument in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-background-networking",
                         "--disable-component-update", "--disable-sync", "--no-first-run",
                         "--disable-default-apps", "--disable-extensions", "--window-size=1400,1080",
                         "--user-data-dir=" + self.profile, "--lang=" + language):
            options.add_argument(argument)
        options.add_experimental_option("prefs", {"intl.accept_languages": language})
        self.driver = webdriver.Chrome(service=Service(driver), options=options)
        self.wait = WebDriverWait(self.driver, HANG)

    def open(self, port):
        self.driver.get("http://127.0.0.1:{}/".format(port))
        self.wait.until(lambda d: d.execute_script("return document.querySelectorAll('section.card').length") > 0)

    def panel(self, card):
        return self.driver.find_element(By.ID, "card-{}".format(card))

    def led(self, card, line):
        return self.panel(card).find_element(By.CSS_SELECTOR, '[data-line="{}"]'.format(line))

    def lit(self, card, line):
        return "on" in self.led(card, line).get_attribute("class").split()

    def until(self, predicate, message):
        self.wait.until(lambda d: predicate(), message)

    def close(self):
        self.driver.quit()
        shutil.rmtree(self.profile, ignore_errors=True)


@pytest.fixture
def browser():
    b = Browser()
    yield b
    b.close()


@pytest.fixture
def cards():
    s = Sim(cards=3)
    g = Gateway([s.address(k) for k in range(3)], ["--http", "127.0.0.1:0"])
    yield s, g
    g.stop()
    s.stop()


def test_page_shows_every_card_and_follows_it(cards, browser):
    sim, gateway = cards
    browser.open(http_port(gateway))
    browser.until(lambda: len(browser.driver.find_elements(By.CSS_SELECTOR, "section.card")) == 3, "three panels")
    for k in range(3):
        panel = browser.panel(k)
        assert panel.find_element(By.TAG_NAME, "h2").text == "card{}".format(k)
        assert sim.address(k) in panel.text
        assert "Unit ID" in panel.text
        browser.until(lambda k=k: browser.panel(k).get_attribute("data-link") == "up", "card{} linked".format(k))
    assert browser.driver.title == "KELDA gateway"

    # An input set in keldasim lights on the page, and its change heads the log.
    assert not browser.lit(1, "in3")
    sim.set_inputs(0x8, card=1, command="input 1 3 1")
    browser.until(lambda: browser.lit(1, "in3"), "in3 of card1 lit")
    first = browser.panel(1).find_element(By.CSS_SELECTOR, ".log tbody tr")
    browser.until(lambda: "in3" in first.text, "in3 in the log")
    time_, frame, line, level = [td.text for td in first.find_elements(By.TAG_NAME, "td")]
    assert re.fullmatch(r"\d\d:\d\d:\d\d\.\d\d\d", time_)
    assert int(frame) >= 1
    assert (line, level) == ("in3", "On")
    assert browser.panel(1).find_element(By.CSS_SELECTOR, ".frame").text == frame
    assert not browser.lit(0, "in3")

    # A click on an output switches the card, and the LED follows its report.
    browser.led(2, "out5").click()
    browser.until(lambda: outputs(sim, 2) == 0x20, "keldasim's out5 of card 2 on")
    browser.until(lambda: browser.lit(2, "out5"), "out5 of card2 lit")
    browser.led(2, "out5").click()
    browser.until(lambda: outputs(sim, 2) == 0, "keldasim's out5 of card 2 off")
    browser.until(lambda: not browser.lit(2, "out5"), "out5 of card2 dark")
    assert outputs(sim, 0) == 0 and outputs(sim, 1) == 0
    assert browser.panel(2).find_element(By.CSS_SELECTOR, ".error").text == ""


def test_link_light_and_refusal_follow_the_card(browser):
    sim = Sim(cards=1)
    port = sim.ports[0]
    gateway = Gateway([sim.address(0)], ["--http", "127.0.0.1:0"])
    try:
        browser.open(http_port(gateway))
        light = lambda: browser.panel(0).find_element(By.CSS_SELECTOR, ".light")
        browser.until(lambda: "up" in light().get_attribute("class").split(), "link light green")
        assert light().value_of_css_property("background-color") == "rgba(0, 255, 0, 1)"

        sim.stop()
        browser.until(lambda: "up" not in light().get_attribute("class").split(), "link light red")
        assert light().value_of_css_property("background-color") == "rgba(211, 47, 47, 1)"
        # A click while the card is away: the panel's error text, and the LED stays.
        browser.led(0, "out1").click()
        error = browser.panel(0).find_element(By.CSS_SELECTOR, ".error")
        browser.until(lambda: error.text != "", "an error under the card")
        assert error.text == "Error Code(21):Not ready"
        assert not browser.lit(0, "out1")

        sim = Sim(cards=1, extra=("-p", str(port)))
        browser.until(lambda: "up" in light().get_attribute("class").split(), "link light green again")
        browser.led(0, "out1").click()
        browser.until(lambda: browser.lit(0, "out1"), "out1 lit once the card is back")
        assert outputs(sim, 0) == 0x2
        assert error.text == ""
        entries = [row.text for row in browser.panel(0).find_elements(By.CSS_SELECTOR, ".log tbody tr")]
        assert any("Link down" in e for e in entries) and any("Link up" in e for e in entries)
    finally:
        gateway.stop()
        sim.stop()


def test_chinese_page_for_a_chinese_browser(cards):
    sim, gateway = cards
    browser = Browser("zh-CN")
    try:
        browser.open(http_port(gateway))
        browser.until(lambda: browser.driver.title == "KELDA 网关", "the Chinese title")
        assert browser.driver.find_element(By.TAG_NAME, "html").get_attribute("lang") == "zh-CN"
        panel = browser.panel(0)
        headings = [h.text for h in panel.find_elements(By.CSS_SELECTOR, ".bank h3")]
        assert headings == ["输入", "输出"]
        assert "单元号" in panel.text and "帧号" in panel.text
        browser.until(lambda: "通讯已连接" in browser.panel(0).find_element(By.CSS_SELECTOR, ".log").text,
                      "the link entry in Chinese")
        assert "Inputs" not in browser.driver.find_element(By.TAG_NAME, "body").text
    finally:
        browser.close()


def test_screenshot(cards, browser):
    """The README's picture: cards with lines on, a few changes logged."""
    sim, gateway = cards
    sim.set_inputs(0x00010025, card=0)
    sim.set_inputs(0x00000300, card=1)
    sim.control("toggle 2 0 500")
    # Wide enough for the three cards side by side.
    browser.driver.set_window_size(1840, 720)
    browser.open(http_port(gateway))
    for line in ("out0", "out3", "out17"):
        browser.led(0, line).click()
        browser.until(lambda line=line: browser.lit(0, line), line + " lit")
    browser.led(1, "out8").click()
    browser.until(lambda: browser.lit(1, "out8"), "out8 of card1 lit")
    browser.until(lambda: len(browser.panel(2).find_elements(By.CSS_SELECTOR, ".log tbody tr")) >= 4,
                  "card2's toggles logged")
    # Neither focus nor the pointer on the last clicked LED.
    browser.driver.execute_script("document.activeElement.blur()")
    ActionChains(browser.driver).move_to_element(browser.driver.find_element(By.ID, "title")).perform()
    shot = browser.driver.get_screenshot_as_png()
    assert shot.startswith(b"\x89PNG")
    folder = os.environ.get("KELDA_SCREENSHOT_DIR")
    if folder:
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "keldagw-page.png"), "wb") as f:
            f.write(shot)
