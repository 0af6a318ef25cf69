#!/usr/bin/env python3
"""Writes the section-3 manual pages of the C interface from its header.

Every function declared in the header gets a page of its own, named after
it, made from the comment block just before its declaration; the comment
above the first declaration opens the overview page libvelkar(3), which
also lists the result codes, the structures and other types (each typedef
with the comment before it) and every function by group. A function's
page shows the declaration of every type it takes. A group is the banner
comment (a line of dashes) that precedes its functions.

The header is the only source: a function or typedef without a comment, a comment
that names another function, a name in the export table that the header
does not declare, or an ordinal that disagrees with the export table is
an error, so the pages cannot fall behind the interface.

Usage: gen_man3.py --header velkar.h --exports exports.txt --out DIR
                   [--version 0.1.0] [--date 2026-01-01]
"""

import argparse
import os
import re
import sys
from dataclasses import dataclass, field

OVERVIEW = "libvelkar"


class HeaderError(Exception):
    pass


@dataclass
class Param:
    ctype: str  # "const unsigned char *"
    name: str  # "key"; empty for a bare "void"


@dataclass
class Function:
    name: str
    returns: str
    params: list
    comment: str  # body text, comment markers removed
    group: str  # title of the group banner, "" if none
    group_note: str  # the banner's text after its title
    ordinal: int = 0  # from the export table; 0 when not exported


@dataclass
class TypeDef:
    name: str
    lines: list  # the declaration as the header writes it, member comments kept
    comment: str  # the comment block before it


@dataclass
class Header:
    intro: str = ""
    codes: list = field(default_factory=list)  # (name, value, meaning)
    constants: list = field(default_factory=list)  # (description, [(name, value)])
    functions: list = field(default_factory=list)
    types: list = field(default_factory=list)  # TypeDef, in the header's order


# ---------------------------------------------------------------------------
# Reading the header

COMMENT = re.compile(r"/\*(.*?)\*/", re.S)
DECL = re.compile(
    r"VELKAR_API\s+(?P<ret>[^;{}()]*?)\s*\bVELKAR_CALL\s+(?P<name>\w+)\s*\((?P<args>[^)]*)\)\s*;",
    re.S)
CODE = re.compile(r"^#define[ \t]+(?P<name>[A-Z][A-Z0-9_]*)[ \t]+(?P<value>\S.*?)[ \t]*/\*[ \t]*(?P<text>.*?)[ \t]*\*/[ \t]*$",
                  re.M)
# A comment followed by #define lines without comments of their own: a
# group of constants that the comment describes (the mode bytes).
CONSTANTS = re.compile(
    r"/\*(?P<doc>(?:(?!\*/).)*)\*/[ \t]*\n(?P<defs>(?:#define[ \t]+RF_\w+[ \t]+[^\s/]+[ \t]*\n)+)",
    re.S)
DEFINE = re.compile(r"#define[ \t]+(?P<name>RF_\w+)[ \t]+(?P<value>[^\s/]+)")


def comment_body(raw):
    """The text of a /* */ comment: the leading ' * ' of each line removed,
    indentation beyond it kept (it marks lists and preformatted lines)."""
    lines = raw.split("\n")
    out = []
    for i, line in enumerate(lines):
        if i > 0:
            line = re.sub(r"^\s*\*( |$)", "", line)
        elif line.startswith(" "):
            line = line[1:]
        out.append(line.rstrip())
    while out and not out[0].strip():
        out.pop(0)
    while out and not out[-1].strip():
        out.pop()
    return "\n".join(out)


TYPEDEF = re.compile(r"^typedef\b", re.M)


def parse_types(text, blanked, comments, path):
    """The header's typedefs, each with the comment block right before it.
    A name defined once per compiler (in #if branches) is one type: its
    comment is the first definition's, its text the last's, the spelling
    for any C compiler."""
    types = {}
    for m in TYPEDEF.finditer(blanked):
        start = m.start()
        brace = blanked.find("{", start)
        semi = blanked.find(";", start)
        if 0 <= brace < semi:  # a structure: to the ';' after its closing brace
            semi = blanked.find(";", blanked.find("}", brace))
        decl = blanked[start:semi + 1]
        named = (re.search(r"\(\s*VELKAR_CALL\s*\*\s*(\w+)\s*\)", decl)
                 or re.search(r"(\w+)\s*;$", decl))
        name = named.group(1)
        lines = [l.rstrip() for l in text[start:semi + 1].split("\n")]
        if name in types:
            types[name].lines = lines
            continue
        doc = None
        for c_start, c_end, body in comments:
            if c_end <= start:
                doc = (c_end, body)
        between = text[doc[0]:start] if doc else ""
        if doc is None or any(l.strip() and not l.strip().startswith("#")
                              for l in between.split("\n")):
            line = text.count("\n", 0, start) + 1
            raise HeaderError(f"{path}:{line}: {name}: no comment block right before the typedef")
        types[name] = TypeDef(name=name, lines=lines, comment=doc[1])
    return list(types.values())


def types_used(fn, header):
    """The header's types a function's result and parameters name, then
    the types those name in turn."""
    by_name = {t.name: t for t in header.types}
    named = [fn.returns] + [p.ctype for p in fn.params]
    used = [w for c in named for w in re.findall(r"\w+", c) if w in by_name]
    for name in used:  # grows while it is read
        body = COMMENT.sub(" ", "\n".join(by_name[name].lines))
        used += [w for w in re.findall(r"\w+", body) if w in by_name and w not in used]
    return [by_name[n] for n in dict.fromkeys(used)]


def is_banner(body):
    return any(re.fullmatch(r"-{10,}", line.strip()) for line in body.split("\n"))


def parse_params(args, where):
    args = " ".join(args.split())
    if args in ("", "void"):
        return []
    params = []
    for arg in args.split(","):
        arg = arg.strip()
        m = re.fullmatch(r"(?P<type>.*?[\s*])(?P<name>[A-Za-z_]\w*)", arg)
        if not m or not m.group("type").strip():
            raise HeaderError(f"{where}: cannot read the parameter '{arg}'")
        ctype = m.group("type").rstrip()
        if not ctype.endswith("*"):
            ctype += " "
        params.append(Param(ctype=re.sub(r"\s*\*", " *", ctype).replace("* *", "**"), name=m.group("name")))
    return params


def parse_header(text, path="header"):
    header = Header()
    comments = [(m.start(), m.end(), comment_body(m.group(1))) for m in COMMENT.finditer(text)]
    # Declarations are matched with the comments taken out, so a comment
    # that mentions VELKAR_API is never taken for one.
    blanked = COMMENT.sub(lambda m: " " * len(m.group(0)), text)
    header.codes = [(m.group("name"), m.group("value"), m.group("text")) for m in CODE.finditer(text)]
    header.constants = [(comment_body(m.group("doc")),
                         [(d.group("name"), d.group("value")) for d in DEFINE.finditer(m.group("defs"))])
                        for m in CONSTANTS.finditer(text)]
    decls = list(DECL.finditer(blanked))
    if not decls:
        raise HeaderError(f"{path}: no function declarations found")
    header.types = parse_types(text, blanked, comments, path)

    # The file's opening comment is the one before the include guard.
    if comments and comments[0][0] < blanked.find("#"):
        header.intro = comments[0][2]

    group, note = "", ""
    ci = 0
    for d in decls:
        doc = None
        while ci < len(comments) and comments[ci][1] <= d.start():
            start, end, body = comments[ci]
            if is_banner(body):
                title = " ".join(l.strip() for l in body.split("\n") if not re.fullmatch(r"-*", l.strip()))
                m = re.match(r"(?P<title>[^.]*[^. ])(?:\.\s*(?P<note>.*))?$", title)
                group = (m.group("title") if m else title).replace("`", "")
                note = (m.group("note") or "") if m else ""
                doc = None
            else:
                doc = (end, body)
            ci += 1
        name = d.group("name")
        line = text.count("\n", 0, d.start()) + 1
        where = f"{path}:{line}: {name}"
        # The comment must end right before the declaration: only blank
        # space or preprocessor lines may lie between.
        if doc is None or text[doc[0]:d.start()].strip():
            raise HeaderError(f"{where}: no comment block right before the declaration")
        body = doc[1]
        named = re.match(r"(?:Extension\s+)?(\w+)\s*(?:\(ordinal \d+\))?\s*:", body)
        if named and named.group(1) != name:
            raise HeaderError(f"{where}: the comment before it describes {named.group(1)}")
        header.functions.append(Function(
            name=name,
            returns=" ".join(d.group("ret").split()),
            params=parse_params(d.group("args"), where),
            comment=body,
            group=group,
            group_note=note))
    names = [f.name for f in header.functions]
    dupes = sorted({n for n in names if names.count(n) > 1})
    if dupes:
        raise HeaderError(f"{path}: declared more than once: {', '.join(dupes)}")
    return header


def read_exports(text, path="exports"):
    exports = {}
    for n, line in enumerate(text.split("\n"), 1):
        line = line.split("#", 1)[0].strip()
        if not line:
            continue
        m = re.fullmatch(r"(\d+)\s+(\w+)", line)
        if not m:
            raise HeaderError(f"{path}:{n}: expected 'ORDINAL NAME', got '{line}'")
        exports[m.group(2)] = int(m.group(1))
    return exports


def attach_ordinals(header, exports, path="exports"):
    declared = {f.name: f for f in header.functions}
    missing = [n for n in exports if n not in declared]
    if missing:
        raise HeaderError(f"{path}: exported but not declared in the header: {', '.join(missing)}")
    for f in header.functions:
        f.ordinal = exports.get(f.name, 0)
        m = re.match(r"\w+\s*\(ordinal (\d+)\)", f.comment)
        if m and int(m.group(1)) != f.ordinal:
            raise HeaderError(f"{f.name}: the header says ordinal {m.group(1)}, "
                              f"the export table {f.ordinal or 'none'}")


# ---------------------------------------------------------------------------
# Writing roff


def esc(text):
    """Escapes text for roff: backslashes, and a minus before a digit (a
    number's sign, not a hyphen)."""
    text = text.replace("\\", "\\e")
    text = re.sub(r"(?<![\w-])-(?=\d)", r"\\-", text)
    return "".join(c if ord(c) < 128 else f"\\[u{ord(c):04X}]" for c in text)


class Markup:
    """Inline markup of comment prose: `name` in italics (a parameter or
    other code), function names and result codes in bold."""

    def __init__(self, functions, codes):
        self.functions = set(functions)
        self.codes = set(codes)
        words = sorted(self.functions | self.codes, key=len, reverse=True)
        self.word = re.compile(r"(?<![\w`])(" + "|".join(map(re.escape, words)) + r")(?![\w`])") if words else None

    def __call__(self, text):
        parts = re.split(r"(`[^`]*`)", text)
        out = []
        for part in parts:
            if part.startswith("`") and part.endswith("`") and len(part) > 1:
                out.append("\\fI" + esc(part[1:-1]) + "\\fR")
                continue
            part = esc(part)
            if self.word:
                part = self.word.sub(lambda m: "\\fB" + m.group(1) + "\\fR", part)
            out.append(part)
        return "".join(out)


def line_start(text):
    """A roff text line must not start with a control character."""
    return "\\&" + text if text[:1] in (".", "'") else text


def blocks(body):
    """Splits comment text into paragraphs, list items and preformatted
    lines: ('p', text), ('li', text), ('pre', [lines]). A line that starts
    with '- ' opens a list item, and lines indented past its dash continue
    it; other lines indented by two or more spaces are a table or formula
    and keep their layout."""
    out = []
    kind, buf, indent = None, [], 0

    def flush():
        nonlocal kind, buf
        if kind == "pre":
            out.append(("pre", buf))
        elif kind:
            out.append((kind, " ".join(s.strip() for s in buf)))
        kind, buf = None, []

    for line in body.split("\n"):
        if not line.strip():
            flush()
            continue
        lead = len(line) - len(line.lstrip())
        item = re.match(r"(\s*)- (.*)", line)
        if item:
            flush()
            kind, buf, indent = "li", [item.group(2)], len(item.group(1)) + 2
        elif kind == "li" and lead >= indent:
            buf.append(line)
        elif lead >= 2:
            if kind != "pre":
                flush()
                kind = "pre"
            buf.append(line[2:])
        else:
            if kind != "p":
                flush()
                kind = "p"
            buf.append(line)
    flush()
    return out


def emit_blocks(items, markup):
    out = []
    in_list = False
    for kind, content in items:
        if kind == "li":
            out.append(".IP \\(bu 2")
            out.append(line_start(markup(content)))
            in_list = True
            continue
        if in_list:
            out.append(".PP")
            in_list = False
        elif out:
            out.append(".PP")
        if kind == "p":
            out.append(line_start(markup(content)))
        else:
            out.append(".nf")
            out.append(".RS 4")
            out.extend(line_start(esc(l)) for l in content)
            out.append(".RE")
            out.append(".fi")
    return out


SENTENCE_END = re.compile(r"(?<!\be\.g)(?<!\bi\.e)\.\s+(?=[A-Z`\"(])")


def sentences(text):
    return [s if s[-1:] in ".:;!?" else s + "." for s in SENTENCE_END.split(text.strip()) if s]


def strip_parens(text):
    prev = None
    while prev != text:
        prev = text
        text = re.sub(r"\s*\([^()]*\)", "", text)
    return text


def summary(fn):
    """The NAME line: the comment's first sentence without the function's
    own name, parentheticals and code quotes, cut at a comma when long."""
    body = " ".join(fn.comment.split())
    body = re.sub(r"^(?:Extension\s+)?" + re.escape(fn.name) + r"\s*(?:\(ordinal \d+\))?\s*:\s*", "", body)
    first = sentences(strip_parens(body))[0].rstrip(".")
    first = first.replace("`", "")
    for sep in ("; ", ", "):
        if len(first) <= 80:
            break
        parts = first.split(sep)
        first = parts[0]
        for p in parts[1:]:
            if len(first) + len(sep) + len(p) > 80:
                break
            first += sep + p
    return first


def description_and_returns(fn):
    """Splits the comment into what the function does and what it returns:
    the sentences that say what it returns go to RETURN VALUE."""
    body = re.sub(r"^(?:Extension\s+)?" + re.escape(fn.name) + r"\s*(?:\(ordinal \d+\))?\s*:\s*", "", fn.comment)
    body = body[:1].upper() + body[1:]
    desc, rets = [], []
    for kind, content in blocks(body):
        if kind != "p":
            desc.append((kind, content))
            continue
        keep = []
        for s in sentences(content):
            (rets if re.match(r"(Always )?[Rr]eturns\b", s) else keep).append(s)
        if keep:
            desc.append(("p", " ".join(keep)))
    return desc, rets


def synopsis(fn):
    """The prototype in the man-pages style: types in bold, parameter
    names in italics, one parameter a line when the line would be long."""
    head = f"{fn.returns} {fn.name}(" if not fn.returns.endswith("*") else f"{fn.returns}{fn.name}("
    if not fn.params:
        return [f'.B "{head}void);"']
    pieces = []
    for i, p in enumerate(fn.params):
        sep = ");" if i == len(fn.params) - 1 else ","
        pieces.append((p.ctype, p.name, sep))
    flat = head + ", ".join(t + n for t, n, _ in pieces) + ");"
    lines = []
    if len(flat) <= 72:
        text = head
        args = []
        for t, n, sep in pieces:
            args += [f'"{text}{t}"', n]
            text = ", " if sep == "," else ""
        lines.append(".BI " + " ".join(args) + ' ");"')
    else:
        pad = " " * len(head)
        for i, (t, n, sep) in enumerate(pieces):
            lead = head if i == 0 else pad
            lines.append(f'.BI "{lead}{t}" {n} "{sep}"')
    return [l.replace("-", "\\-") for l in lines]


LIBRARY = [".SH LIBRARY", "velkar library (\\fIlibvelkar\\fR, \\fI\\-lvelkar\\fR)"]


def code_item(name, value, text, markup):
    """One result code in a list: its name, value and meaning."""
    value = re.sub(r"^\((.*)\)$", r"\1", value.strip())
    return [".TP", f'.BR {name} " ({esc(value)})"', line_start(markup(text[:1].upper() + text[1:] + "."))]


def page_header(name, version, date, title):
    return [
        f'.\\" Generated from velkar.h by gen_man3.py; edit the header, not this file.',
        f'.TH {name.upper()} 3 "{date}" "velkar {version}" "{title}"',
    ]


def type_block(t):
    """A type's declaration, preformatted."""
    return [".PP", ".nf", ".RS 4"] + [line_start(esc(l)) for l in t.lines] + [".RE", ".fi"]


def function_page(fn, header, markup, version, date):
    desc, rets = description_and_returns(fn)
    family = [f.name for f in header.functions if f.group == fn.group and f.name != fn.name] if fn.group else []
    out = page_header(fn.name, version, date, "velkar library functions")
    out += [".SH NAME", f"{fn.name} \\- {esc(summary(fn))}"]
    out += LIBRARY
    out += [".SH SYNOPSIS", ".nf", ".B #include <velkar.h>", ".PP"] + synopsis(fn) + [".fi"]
    out += [".SH DESCRIPTION"] + emit_blocks(desc, markup)
    for t in types_used(fn, header):
        out += [".PP", f"\\fB{t.name}\\fR, as \\fI<velkar.h>\\fR declares it:"]
        out += type_block(t)
    if fn.group:
        note = fn.group_note
        out += [".PP", "\\fI" + esc(fn.group) + "\\fR (this function's group)" +
                (": " + markup(note[:1].lower() + note[1:]) if note else ".")]
    used = [c for c in header.codes if re.search(r"\b" + re.escape(c[0]) + r"\b", " ".join(rets))]
    if rets:
        out += [".SH RETURN VALUE", line_start(markup(" ".join(rets)))]
        for name, value, text in used:
            out += code_item(name, value, text, markup)
    out += [".SH NOTES"]
    if fn.ordinal:
        out.append(f"On Windows the function is exported under its name and at ordinal {fn.ordinal}.")
    else:
        out.append("On Windows the function is exported under its name only.")
    out.append(f"The conventions that hold for every function are in \\fB{OVERVIEW}\\fR(3).")
    out += [".SH SEE ALSO", ",\n".join(f".BR {n} (3)" for n in [OVERVIEW] + family)]
    return "\n".join(out) + "\n"


def overview_page(header, markup, version, date):
    intro = header.intro
    # The opening line names the library; what follows is the description.
    first, _, rest = intro.partition("\n")
    tagline = re.sub(r"^velkar\s*[-\u2014:]+\s*", "", first.strip()).rstrip(".")
    out = page_header(OVERVIEW, version, date, "velkar library functions")
    out += [".SH NAME", f"{OVERVIEW} \\- {esc(tagline)}"]
    out += LIBRARY
    out += [".SH SYNOPSIS", ".nf", ".B #include <velkar.h>", ".fi", ".PP",
            "Build with", ".IR \"pkg\\-config \\-\\-cflags \\-\\-libs velkar\" ,",
            "or in CMake with", ".IR \"find_package(velkar CONFIG)\"", "and the target",
            ".IR velkar::velkar ."]
    out += [".SH DESCRIPTION"] + emit_blocks(blocks(rest), markup)
    if header.codes:
        out += [".SH RESULT CODES"]
        for name, value, text in header.codes:
            out += code_item(name, value, text, markup)
    if header.constants:
        out += [".SH CONSTANTS"]
        for doc, defs in header.constants:
            out += emit_blocks(blocks(doc), markup)
            for name, value in defs:
                out += [".TP", f'.BR {name} " ({esc(value)})"']
    if header.types:
        out += [".SH STRUCTURES"]
        for t in header.types:
            out += [".SS " + t.name] + emit_blocks(blocks(t.comment), markup) + type_block(t)
    out += [".SH FUNCTIONS"]
    groups = []
    for f in header.functions:
        if not groups or groups[-1][0] != f.group:
            groups.append((f.group, []))
        groups[-1][1].append(f)
    for title, fns in groups:
        if title:
            out += [".SS " + esc(title)]
        for f in fns:
            text = summary(f)
            out += [".TP", f".BR {f.name} (3)", line_start(esc(text[:1].upper() + text[1:]) + ".")]
    out += [".SH SEE ALSO", ".BR velkar (1),", ".BR velkar\\-sim (1)"]
    return "\n".join(out) + "\n"


def write_pages(header, out_dir, version, date):
    markup = Markup([f.name for f in header.functions] + [t.name for t in header.types],
                    [c[0] for c in header.codes])
    pages = {f"{f.name}.3": function_page(f, header, markup, version, date) for f in header.functions}
    pages[f"{OVERVIEW}.3"] = overview_page(header, markup, version, date)
    os.makedirs(out_dir, exist_ok=True)
    # Pages of functions that are gone are removed, so they are not installed.
    for old in os.listdir(out_dir):
        if old.endswith(".3") and old not in pages:
            os.remove(os.path.join(out_dir, old))
    for name, text in pages.items():
        path = os.path.join(out_dir, name)
        try:
            with open(path, encoding="utf-8") as f:
                if f.read() == text:
                    continue
        except FileNotFoundError:
            pass
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
    return sorted(pages)


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--header", required=True)
    ap.add_argument("--exports", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--version", default="0")
    ap.add_argument("--date", default="2026")
    args = ap.parse_args(argv)
    try:
        with open(args.header, encoding="utf-8") as f:
            header = parse_header(f.read(), args.header)
        with open(args.exports, encoding="utf-8") as f:
            exports = read_exports(f.read(), args.exports)
        attach_ordinals(header, exports, args.exports)
        if not header.intro:
            raise HeaderError(f"{args.header}: no opening comment to make {OVERVIEW}(3) from")
    except HeaderError as e:
        print(f"gen_man3: {e}", file=sys.stderr)
        return 1
    pages = write_pages(header, args.out, args.version, args.date)
    print(f"gen_man3: {len(pages)} pages in {args.out}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
