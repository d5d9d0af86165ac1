#!/usr/bin/env python3
"""Long words in the real window: a catalog whose mod description, release notes and coming-soon title
hold a word of 400 characters.

    long_words.py --exe build/src/kelvors-mods --output test-output/e2e

The road's world (its HOME, game folder, fixture download server, virtual display and WebKitWebDriver)
with one more mod, Kelvor's Atlas, listed first. The window must not scroll sideways; each long word
wraps inside its card. Screenshots: {output}/long_words.png (the Atlas card with its release notes
open) and {output}/long_words-coming-soon.png.
"""

import argparse
import os
import signal
import sys
import time
import traceback

sys.dont_write_bytecode = True  # keep the source tree free of caches
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

# The road puts tests/fixtures on the path as well.
from road import COMPASS, LEDGER, QUORRAL, UI_TIMEOUT, Road  # noqa: E402
import download_server  # noqa: E402
from scenario import ScenarioFailure, check_equal, limit_scenario  # noqa: E402
from webdriver import wait_until  # noqa: E402

SCENARIO = "long_words"
SCENARIO_LIMIT = 240  # seconds; the CTest time-out is 300
LONG = "W" * 400
MARKER = "W" * 10
ATLAS = "kelvors-atlas"

ATLAS_MOD = {
    "id": ATLAS,
    "name": "Kelvor's Atlas",
    "description": f"Maps for every zone: {LONG}",
    "folders": ["KelvorAtlas"],
    "versions": ["1.0.0"],
}
# The announcement's icon is an https address on this computer where nothing answers, so the image
# fails to load, as a missing icon does, without leaving the machine.
COMING_SOON = {"title": f"Kelvor's {LONG}", "icon": "https://127.0.0.1:1/atlas.png", "tag": "Coming soon",
               "text": "Charts for every dungeon."}


def publish_long_texts():
    """The fixture server's catalog carries the announcement, and the Atlas release notes one more
    line holding the long word."""
    catalog_document = download_server.FixtureCatalog.catalog_document
    release_document = download_server.FixtureCatalog.release_document

    def with_announcement(self, base):
        document = catalog_document(self, base)
        document["coming_soon"] = dict(COMING_SOON)
        return document

    def with_long_note(self, base, mod_id):
        document = release_document(self, base, mod_id)
        if document is not None and mod_id == ATLAS:
            document["changelog"] += f"\n- {LONG}"
        return document

    download_server.FixtureCatalog.catalog_document = with_announcement
    download_server.FixtureCatalog.release_document = with_long_note


class LongWordRoad(Road):
    def fixture_mods(self):
        return [dict(ATLAS_MOD)] + super().fixture_mods()


# Where each text holding the marker shows inside `arguments[0]`: its element, whether it runs over
# more than one line, and whether every line stays inside the column `arguments[1]` of that element;
# and by how much the page is wider than the window.
LAYOUT_JS = """
const [container, column, marker] = arguments;
const holder = document.querySelector(container);
if (!holder) return null;
const root = document.documentElement;
const texts = [];
const walker = document.createTreeWalker(holder, NodeFilter.SHOW_TEXT);
for (let node = walker.nextNode(); node; node = walker.nextNode()) {
  if (!node.data.includes(marker)) continue;
  const el = node.parentElement;
  const bounds = (column ? el.closest(column) : holder).getBoundingClientRect();
  const range = document.createRange();
  range.selectNodeContents(node);
  const lines = Array.from(range.getClientRects()).filter((r) => r.width > 0);
  texts.push([el.tagName.toLowerCase() + Array.from(el.classList).map((c) => '.' + c).join(''),
    new Set(lines.map((r) => Math.round(r.top))).size > 1,
    lines.every((r) => r.left >= bounds.left - 0.5 && r.right <= bounds.right + 0.5)]);
}
return {texts, pageWider: root.scrollWidth - root.clientWidth, window: root.clientWidth};
"""

ATLAS_CARD = f'article.mod[aria-labelledby="mod-h-{ATLAS}"]'


def check_layout(r, container, column, expected, what):
    layout = r.session.execute(LAYOUT_JS, container, column, MARKER)
    if layout is None:
        raise ScenarioFailure(f"{what}: {container} is not on the page")
    check_equal({"texts": layout["texts"], "pageWider": layout["pageWider"]},
                {"texts": expected, "pageWider": 0}, f"{what} in a {layout['window']} px window")


def run(r):
    r.wait_for_cards([ATLAS, QUORRAL, LEDGER, COMPASS])
    # The release notes open as a user opens them.
    r.click(r.session.find_css(f"{ATLAS_CARD} details.whats > summary"))
    wait_until(lambda: r.session.execute(f"return document.querySelector('{ATLAS_CARD} details.whats').open;"),
               UI_TIMEOUT, what="the Atlas release notes to open")
    check_layout(r, ATLAS_CARD, ".body", [["p.desc", True, True], ["li", True, True]], "the Atlas card")
    r.session.execute(f"window.scrollTo(0, 0); document.querySelector('{ATLAS_CARD}')"
                      ".scrollIntoView({block: 'start'});")
    r.screenshot(SCENARIO)

    wait_until(lambda: r.session.execute("return !document.querySelector('.coming-soon img');"), UI_TIMEOUT,
               what="the announcement's missing icon to be removed")
    check_layout(r, ".coming-soon", None, [["span.cs-title", True, True]], "the coming-soon card")
    r.session.execute("document.querySelector('.coming-soon').scrollIntoView({block: 'center'});")
    r.screenshot(f"{SCENARIO}-coming-soon")


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--exe", required=True, help="the built kelvors-mods executable")
    parser.add_argument("--output", required=True, help="folder for screenshots and logs")
    args = parser.parse_args(argv)
    os.makedirs(args.output, exist_ok=True)
    exe = os.path.abspath(args.exe) if args.exe else ""
    if not exe or not os.access(exe, os.X_OK):
        print(f"FAIL {SCENARIO}: the application is not built (no executable at {args.exe!r})", file=sys.stderr)
        return 1
    started = time.monotonic()
    limit_scenario(SCENARIO_LIMIT)
    publish_long_texts()
    try:
        with LongWordRoad(exe, args.output, SCENARIO) as r:
            run(r)
    except Exception as e:
        traceback.print_exc()
        print(f"FAIL {SCENARIO}: {e}", file=sys.stderr)
        return 1
    finally:
        signal.alarm(0)
    print(f"PASS {SCENARIO} ({time.monotonic() - started:.1f} s); screenshots in {args.output}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
