"""The documentation held to itself and to the sources: every link between the pages
reaches a page and a heading that exist, README stays a front page that names every
module and links every page, the changelog agrees with the package's, and the licence
with the package's copyright file."""

import datetime
import email.utils
import pathlib
import re

import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]
PAGES = sorted([REPO / "README.md", REPO / "CHANGELOG.md", REPO / "bench/README.md",
                *(REPO / "docs").glob("*.md")])


def headings(page):
    """The fragments a page's headings get, as GitHub makes them: lower case, punctuation
    other than '-' and '_' dropped, spaces made '-', a repeated one numbered."""
    seen, out = {}, set()
    fenced = False
    for line in page.read_text().splitlines():
        if line.startswith("```"):
            fenced = not fenced
        match = None if fenced else re.match(r"#{1,6} +(.*?) *#* *$", line)
        if match:
            slug = re.sub(r"[^\w\- ]", "", match[1].lower()).replace(" ", "-")
            count = seen.get(slug, 0)
            seen[slug] = count + 1
            out.add(slug if count == 0 else f"{slug}-{count}")
    return out


def links(page):
    """The relative links of a page's text, outside code blocks and code spans."""
    text = re.sub(r"(?ms)^```.*?^```", "", page.read_text())
    text = re.sub(r"`[^`\n]*`", "", text)
    return [m[1] for m in re.finditer(r"\]\(([^)\s]+)\)", text)
            if not re.match(r"[a-z][a-z0-9+.-]*:", m[1])]


def broken_links(page):
    broken = []
    for link in links(page):
        path, _, fragment = link.partition("#")
        target = (page.parent / path).resolve() if path else page
        if not target.exists():
            broken.append(f"{link}: no such file")
        elif fragment and target.suffix == ".md" and fragment not in headings(target):
            broken.append(f"{link}: no heading #{fragment} in {target.name}")
    return broken


def test_the_link_check_finds_what_is_broken_and_only_that(tmp_path):
    (tmp_path / "other.md").write_text("# Other\n\n## The `updatedb` command\n\n## Twice\n\n"
                                       "## Twice\n")
    page = tmp_path / "page.md"
    page.write_text("# Page\n\n## Here, and now\n\n"
                    "[ok](other.md#the-updatedb-command) [ok](other.md#twice-1)\n"
                    "[ok](#here-and-now)\n"
                    "[ok](https://example.org/x#y) `[code](nowhere.md)`\n"
                    "```\n# not a heading\n[code](nowhere.md)\n```\n"
                    "[bad](missing.md) [bad](other.md#twice-2) [bad](#not-a-heading)\n")
    assert broken_links(page) == ["missing.md: no such file",
                                  "other.md#twice-2: no heading #twice-2 in other.md",
                                  "#not-a-heading: no heading #not-a-heading in page.md"]


@pytest.mark.parametrize("page", PAGES, ids=lambda p: str(p.relative_to(REPO)))
def test_every_link_reaches_a_page_and_a_heading(page):
    assert not broken_links(page)


def readme_section(title):
    text = (REPO / "README.md").read_text()
    match = re.search(rf"(?ms)^## {re.escape(title)}\n(.*?)(?=^## |\Z)", text)
    assert match, f"README has no section {title}"
    return match[1]


def test_readme_is_a_front_page_that_links_every_page():
    text = (REPO / "README.md").read_text()
    lines = text.count("\n")
    assert lines <= 200, (f"README.md has {lines} lines: it is the front page; put the "
                          "detail on a page of docs/ and link it")
    for title in ("Quick start", "Test", "Deploy", "Documentation", "Layout", "Licence"):
        readme_section(title)
    linked = {(REPO / link.partition("#")[0]).resolve() for link in links(REPO / "README.md")}
    unlinked = [p.name for p in (REPO / "docs").glob("*.md") if p.resolve() not in linked]
    assert not unlinked, f"README links no {unlinked}"


def test_readme_layout_names_every_module():
    layout = readme_section("Layout")
    named = set(re.findall(r"`src/(\w+)`", layout))
    modules = {p.name for p in (REPO / "src").iterdir() if p.is_dir()}
    assert named == modules, (f"modules not in README's Layout: {sorted(modules - named)}; "
                              f"named there but not in src/: {sorted(named - modules)}")


def package_changelog():
    """(version, date, entries) of each release in packaging/changelog, newest first."""
    text = (REPO / "packaging/changelog").read_text()
    releases = []
    for m in re.finditer(r"(?ms)^liftpass \(([^)]+)\) [^\n]*\n(.*?)^ -- [^\n]*>  ([^\n]+)$",
                         text):
        entries = [" ".join(e.split()) for e in re.split(r"(?m)^  \* ", m[2])[1:]]
        releases.append((m[1], email.utils.parsedate_to_datetime(m[3]).date(), entries))
    assert len(releases) == text.count("\nliftpass (") + 1, "a release the parse missed"
    return releases


def markdown_changelog():
    text = (REPO / "CHANGELOG.md").read_text()
    releases = []
    for m in re.finditer(r"(?ms)^## (\S+) \((\d{4}-\d\d-\d\d)\)\n(.*?)(?=^## |\Z)", text):
        entries = [" ".join(e.split()) for e in re.split(r"(?m)^- ", m[3])[1:]]
        releases.append((m[1], datetime.date.fromisoformat(m[2]), entries))
    return releases


def test_changelog_agrees_with_the_package_changelog_and_the_version():
    package, markdown = package_changelog(), markdown_changelog()
    assert package and all(entries for _, _, entries in package), package
    assert markdown == package, "CHANGELOG.md and packaging/changelog tell different releases"
    version = re.search(r"project\(liftpass VERSION (\S+)",
                        (REPO / "CMakeLists.txt").read_text())[1]
    assert markdown[0][0] == version, f"the newest release is not {version}, the project's"


def test_licence_states_the_package_copyright():
    copyright_file = (REPO / "packaging/copyright").read_text()
    licence = " ".join((REPO / "LICENSE").read_text().split())
    holder = re.search(r"(?m)^Copyright: (.+)$", copyright_file)[1]
    name, body = re.search(r"(?ms)^License: (\S+)\n((?: .*\n?)+)", copyright_file).groups()
    assert f"Copyright {holder}" in licence
    assert f"License: {name}" in licence
    assert " ".join(body.split()) in licence, "LICENSE does not carry the package's terms"
