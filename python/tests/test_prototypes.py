"""The ctypes table and the constants of the binding against the C header
and the export list.

A row of PROTOTYPES whose argument is one byte too narrow, or signed where
the header says unsigned, still loads and mostly runs: ctypes converts
what it is given. A constant that differs from the header's sends another
mode byte than the caller meant. Only a comparison with velkar.h catches
either.
"""

import ctypes
import os
import re
import unittest

import velkar
from velkar import _native

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
HEADER = os.path.join(ROOT, "api", "velkar.h")
EXPORTS = os.path.join(ROOT, "api", "exports.txt")

# C parameter and result types of the header, with what a ctypes row must
# hold for each. Integers are compared by width and signedness, so c_int32
# passes for int; text is c_char_p; a pointer to a number is a POINTER to
# that number's type.
_INTEGERS = {
    "char": ctypes.c_char,
    "signed char": ctypes.c_byte,
    "unsigned char": ctypes.c_ubyte,
    "short": ctypes.c_short,
    "unsigned short": ctypes.c_ushort,
    "int": ctypes.c_int,
    "unsigned int": ctypes.c_uint,
    "long": ctypes.c_long,
    "unsigned long": ctypes.c_ulong,
    "unsigned long long": ctypes.c_ulonglong,
    # The spellings of rf_time_ns's 64 bits for other compilers.
    "unsigned __int64": ctypes.c_uint64,
    "__UINT64_TYPE__": ctypes.c_uint64,
}


def _kind(ctype):
    """What a ctypes type is, in terms that two equivalent types share."""
    if ctype is None:
        return ("void",)
    if ctype is ctypes.c_char_p:
        return ("text",)
    if ctype is ctypes.c_void_p:
        return ("pointer", ("void",))
    if isinstance(ctype, type) and issubclass(ctype, ctypes._Pointer):
        return ("pointer", _kind(ctype._type_))
    if isinstance(ctype, type) and issubclass(ctype, ctypes.Array):
        return ("array", _kind(ctype._type_), ctype._length_)
    if isinstance(ctype, type) and issubclass(ctype, ctypes.Structure):
        return ("struct", tuple((name, _kind(t)) for name, t in ctype._fields_))
    if isinstance(ctype, type) and issubclass(ctype, ctypes._CFuncPtr):
        return ("function", _kind(ctype._restype_), tuple(_kind(a) for a in ctype._argtypes_))
    if isinstance(ctype, type) and issubclass(ctype, ctypes._SimpleCData):
        if ctype is ctypes.c_char:
            return ("char",)
        if ctype in (ctypes.c_float, ctypes.c_double, ctypes.c_bool):
            return (ctype.__name__,)
        signed = ctype(-1).value < 0
        return ("signed" if signed else "unsigned", ctypes.sizeof(ctype))
    return ("unknown", repr(ctype))


def _c_kind(text, types=None):
    """The kind (as _kind gives it) of a C type written in the header, e.g.
    'const unsigned char *'; `types` holds the kinds of the header's own
    type names (from parse_types). Raises ValueError for a type this table
    does not know, so a new kind of argument cannot pass unchecked."""
    types = types or {}
    words = text.replace("*", " * ").split()
    words = [w for w in words if w not in ("const", "volatile", "struct")]
    pointers = words.count("*")
    base = " ".join(w for w in words if w != "*")
    if base in types and types[base] == ("opaque",):
        # A structure the header only names: a pointer to it is a pointer
        # as ctypes knows it (c_void_p), and one more level points to that.
        if not pointers:
            raise ValueError("an opaque structure by value: %r" % text)
        kind, pointers = ("pointer", ("void",)), pointers - 1
    elif base in types:
        kind = types[base]
    elif base in _INTEGERS:
        kind = _kind(_INTEGERS[base])
    elif base == "void" and pointers <= 1:
        return ("pointer", ("void",)) if pointers else ("void",)
    else:
        raise ValueError("no ctypes equivalent known for the C type %r" % text)
    if base == "char" and pointers:
        # A char pointer is text (c_char_p); one more level points to texts.
        kind, pointers = ("text",), pointers - 1
    if pointers > 1:
        raise ValueError("no ctypes equivalent known for the C type %r" % text)
    return ("pointer", kind) if pointers else kind


_TYPEDEF = re.compile(r"\btypedef\s+(?P<base>[\w\s]+?)\s+(?P<name>\w+)\s*;")
_OPAQUE = re.compile(r"\btypedef\s+struct\s+(?P<tag>\w+)\s+(?P<name>\w+)\s*;")
_STRUCT = re.compile(r"\btypedef\s+struct\s+(?P<tag>\w+)\s*\{(?P<body>[^}]*)\}\s*(?P<name>\w+)\s*;")
_FIELD = re.compile(r"^(?P<type>[\w\s\*]*?[\s\*])(?P<name>\w+)\s*(?P<sizes>(?:\[\s*\w+\s*\]\s*)*)$")
_FUNCTION_TYPE = re.compile(
    r"\btypedef\s+(?P<result>[\w\s\*]+?)\s*\(\s*VELKAR_CALL\s*\*\s*(?P<name>\w+)\s*\)"
    r"\s*\((?P<args>[^)]*)\)\s*;")


def _parameters(args):
    """The C types of a parameter list such as 'int handle, const char *'."""
    args = " ".join(args.split())
    params = []
    if args not in ("", "void"):
        for param in args.split(","):
            param = param.strip()
            named = _PARAMETER_NAME.match(param)
            # A parameter is a type and a name; an unnamed one is a type.
            if named and named.group("type").strip() and \
                    named.group("name") not in ("int", "char", "short", "long"):
                param = named.group("type")
            params.append(" ".join(param.split()))
    return params


def parse_types(text):
    """{name: kind} for the header's typedefs: plain ones (every spelling of
    one name must give one kind, as rf_time_ns's do for each compiler),
    structures field by field with their array sizes, and function pointer
    types with their result and parameters."""
    constants = parse_constants(text)
    text = _COMMENT.sub(" ", text)
    text = re.sub(r"^\s*#.*$", " ", text, flags=re.M)
    types = {}

    def define(name, kind):
        if name in types and types[name] != kind:
            raise ValueError("%s is defined twice, differently" % name)
        types[name] = kind

    for match in _OPAQUE.finditer(text):
        define(match.group("name"), ("opaque",))
    for match in _TYPEDEF.finditer(text):
        if not _OPAQUE.match(match.group(0)):
            define(match.group("name"), _c_kind(match.group("base"), types))
    for match in _STRUCT.finditer(text):
        fields = []
        for member in match.group("body").split(";"):
            member = " ".join(member.split())
            if not member:
                continue
            field = _FIELD.match(member)
            if not field:
                raise ValueError("%s: cannot read the member %r" % (match.group("name"), member))
            kind = _c_kind(field.group("type"), types)
            # char why[16][RF_TEXT_SIZE]: 16 arrays of RF_TEXT_SIZE chars.
            for size in reversed(re.findall(r"\w+", field.group("sizes"))):
                count = int(size) if size.isdigit() else constants[size[len("RF_"):]]
                kind = ("array", kind, count)
            fields.append((field.group("name"), kind))
        define(match.group("name"), ("struct", tuple(fields)))
    for match in _FUNCTION_TYPE.finditer(text):
        define(match.group("name"),
               ("function", _c_kind(match.group("result"), types),
                tuple(_c_kind(p, types) for p in _parameters(match.group("args")))))
    return types


_COMMENT = re.compile(r"/\*.*?\*/|//[^\n]*", re.S)
_PROTOTYPE = re.compile(
    r"\bVELKAR_API\s+(?P<result>[\w\s\*]+?)\s*\bVELKAR_CALL\s+(?P<name>\w+)\s*"
    r"\((?P<args>[^)]*)\)\s*;")
_PARAMETER_NAME = re.compile(r"^(?P<type>.*?[\s\*])(?P<name>[A-Za-z_]\w*)$")


def parse_header(text):
    """{name: (result C type, [parameter C types])} for every function the
    header declares with VELKAR_API ... VELKAR_CALL, over several lines."""
    text = _COMMENT.sub(" ", text)
    # The macros' own definitions are not declarations.
    text = re.sub(r"^\s*#.*$", " ", text, flags=re.M)
    functions = {}
    for match in _PROTOTYPE.finditer(text):
        params = _parameters(match.group("args"))
        name = match.group("name")
        if name in functions:
            raise ValueError("%s is declared twice" % name)
        functions[name] = (" ".join(match.group("result").split()), params)
    return functions


def parse_exports(text):
    """The names of exports.txt (lines 'ORDINAL NAME', # comments)."""
    names = []
    for line in text.splitlines():
        line = line.split("#", 1)[0].split()
        if line:
            names.append(line[1])
    return names


def mismatches(header, exports, prototypes, types=None):
    """Every way `prototypes` (rows as in _native.PROTOTYPES) differs from
    the parsed header and the export names, with `types` the header's own
    types (parse_types); empty when they agree."""
    problems = []
    rows = {}
    for name, restype, argtypes in prototypes:
        if name in rows:
            problems.append("%s: two rows" % name)
        rows[name] = (restype, tuple(argtypes))
    for name in exports:
        if name not in rows:
            problems.append("%s: exported but has no row" % name)
        if name not in header:
            problems.append("%s: exported but not declared in the header" % name)
    for name in sorted(set(rows) - set(header)):
        problems.append("%s: a row, but the header declares no such function" % name)
    for name in sorted(set(header) - set(exports)):
        problems.append("%s: declared in the header but not exported" % name)
    for name, (c_result, c_params) in sorted(header.items()):
        if name not in rows:
            if name not in exports:  # an exported one is reported above
                problems.append("%s: declared in the header but has no row" % name)
            continue
        restype, argtypes = rows[name]
        try:
            want = _c_kind(c_result, types)
        except ValueError as e:
            problems.append("%s result: %s" % (name, e))
        else:
            if _kind(restype) != want:
                problems.append("%s result: header %r, row %r" % (name, c_result, restype))
        if len(argtypes) != len(c_params):
            problems.append("%s: header has %d arguments, row %d"
                            % (name, len(c_params), len(argtypes)))
            continue
        for i, (c_param, argtype) in enumerate(zip(c_params, argtypes)):
            try:
                want = _c_kind(c_param, types)
            except ValueError as e:
                problems.append("%s argument %d: %s" % (name, i + 1, e))
                continue
            if _kind(argtype) != want:
                problems.append("%s argument %d: header %r, row %r"
                                % (name, i + 1, c_param, argtype))
    return problems


_DEFINE = re.compile(r"^\s*#\s*define\s+RF_(?P<name>\w+)\s+\(?\s*(?P<value>-?\d+)\s*\)?\s*$",
                     re.M)


def parse_constants(text):
    """{NAME: value} for every '#define RF_NAME number' of the header (the
    number may stand in parentheses), comments removed."""
    constants = {}
    for match in _DEFINE.finditer(_COMMENT.sub(" ", text)):
        name = match.group("name")
        if name in constants:
            raise ValueError("RF_%s is defined twice" % name)
        constants[name] = int(match.group("value"))
    return constants


def constant_mismatches(constants, module):
    """How the module's constants differ from the header's: every RF_NAME
    must be the module's NAME with the same value."""
    problems = []
    for name, value in sorted(constants.items()):
        if not hasattr(module, name):
            problems.append("RF_%s: the module has no %s" % (name, name))
        elif getattr(module, name) != value:
            problems.append("RF_%s: header %d, module %r" % (name, value, getattr(module, name)))
    return problems


def _read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


class HeaderParsingTest(unittest.TestCase):
    def test_declarations_over_several_lines_with_comments_and_unnamed_parameters(self):
        text = """
            #define VELKAR_API __attribute__((visibility("default")))
            /* VELKAR_API int VELKAR_CALL in_a_comment(int a); */
            VELKAR_API int VELKAR_CALL one(int handle,
                                           const unsigned char *data, /* 16 bytes */
                                           unsigned int);
            VELKAR_API void VELKAR_CALL two(void);
            VELKAR_API unsigned short VELKAR_CALL three(char *text, int *out);
        """
        self.assertEqual(parse_header(text), {
            "one": ("int", ["int", "const unsigned char *", "unsigned int"]),
            "two": ("void", []),
            "three": ("unsigned short", ["char *", "int *"]),
        })

    def test_c_types_and_their_ctypes(self):
        cases = [
            ("int", ctypes.c_int),
            ("unsigned char", ctypes.c_ubyte),
            ("unsigned short", ctypes.c_ushort),
            ("unsigned int", ctypes.c_uint32),
            ("const char *", ctypes.c_char_p),
            ("char *", ctypes.c_char_p),
            ("const unsigned char *", ctypes.POINTER(ctypes.c_ubyte)),
            ("unsigned int *", ctypes.POINTER(ctypes.c_uint)),
            ("int *", ctypes.POINTER(ctypes.c_int)),
            ("void", None),
        ]
        for c_type, ctype in cases:
            with self.subTest(c_type=c_type):
                self.assertEqual(_c_kind(c_type), _kind(ctype))
        unlike = [
            ("unsigned char", ctypes.c_byte),        # signedness
            ("unsigned char", ctypes.c_ushort),      # width
            ("int", ctypes.c_uint),
            ("char *", ctypes.POINTER(ctypes.c_ubyte)),
            ("unsigned char *", ctypes.c_char_p),
            ("unsigned int *", ctypes.POINTER(ctypes.c_int)),
            ("unsigned int *", ctypes.c_uint),
            ("void", ctypes.c_int),
        ]
        for c_type, ctype in unlike:
            with self.subTest(c_type=c_type, ctype=ctype):
                self.assertNotEqual(_c_kind(c_type), _kind(ctype))
        with self.assertRaises(ValueError):
            _c_kind("struct thing *")
        with self.assertRaises(ValueError):
            _c_kind("const char *const *const *")
        with self.assertRaises(ValueError):
            _c_kind("unsigned char **")


    def test_typedefs_structures_and_hook_types(self):
        text = """
            #define RF_WIDE 8
            #if defined(ONE_COMPILER)
            typedef unsigned __int64 when;
            #else
            typedef unsigned long long when;
            #endif
            typedef struct thing {
              char name[RF_WIDE]; /* a comment; with a semicolon */
              int count;
              when at;
              unsigned char raw[3];
            } thing;
            typedef void(VELKAR_CALL *hook)(void *context, const thing *one,
                                            when at);
            VELKAR_API int VELKAR_CALL take(hook h, thing *many, const char *const *names);
        """
        types = parse_types(text)
        i32 = ("signed", ctypes.sizeof(ctypes.c_int))
        thing = ("struct", (("name", ("array", ("char",), 8)), ("count", i32),
                            ("at", ("unsigned", 8)), ("raw", ("array", ("unsigned", 1), 3))))
        self.assertEqual(types, {
            "when": ("unsigned", 8),
            "thing": thing,
            "hook": ("function", ("void",),
                     (("pointer", ("void",)), ("pointer", thing), ("unsigned", 8))),
        })
        _, params = parse_header(text)["take"]
        self.assertEqual([_c_kind(p, types) for p in params],
                         [types["hook"], ("pointer", thing), ("pointer", ("text",))])
        # Two spellings of one name that do not agree are an error.
        with self.assertRaises(ValueError):
            parse_types("typedef unsigned int when; typedef unsigned long long when;")


class ConstantsTest(unittest.TestCase):
    def test_the_module_has_the_headers_constants(self):
        constants = parse_constants(_read(HEADER))
        # A parser that found nothing would agree with anything.
        self.assertLessEqual({"OK", "FAIL", "WRITE_ERROR", "READ_ERROR", "OPEN_ERROR",
                              "NO_RESPONSE", "PARAM_ERROR", "KEY_A", "KEY_B", "REQUEST_IDLE",
                              "REQUEST_ALL"}, set(constants))
        self.assertEqual((constants["READ_ERROR"], constants["KEY_B"]), (-128, 4))
        self.assertEqual(constant_mismatches(constants, velkar), [])
        # Every result code the module names is one of the header's.
        for code, name in velkar.RESULT_NAMES.items():
            self.assertEqual(constants[name[len("RF_"):]], code)

    def test_a_wrong_or_missing_constant_is_reported(self):
        text = """
            #define RF_KEY_B 5      /* not 4 */
            #define RF_REQUEST_ALL (1)
            #define RF_NO_RESPONSE (-132) /* no answer */
            /* #define RF_IN_A_COMMENT 3 */
            #define RF_NEW_MODE 9
        """
        constants = parse_constants(text)
        self.assertEqual(constants, {"KEY_B": 5, "REQUEST_ALL": 1, "NO_RESPONSE": -132,
                                     "NEW_MODE": 9})
        self.assertEqual(constant_mismatches(constants, velkar), [
            "RF_KEY_B: header 5, module 4",
            "RF_NEW_MODE: the module has no NEW_MODE",
        ])


class PrototypesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.header = parse_header(_read(HEADER))
        cls.exports = parse_exports(_read(EXPORTS))
        cls.types = parse_types(_read(HEADER))

    def test_the_header_and_exports_are_read_whole(self):
        # A parser that found nothing would agree with anything.
        self.assertEqual(len(self.exports), len(set(self.exports)))
        self.assertEqual(sorted(self.header), sorted(self.exports))
        self.assertEqual(self.header["rf_changeb3"][1],
                         ["int", "unsigned char", "const unsigned char *"]
                         + ["unsigned char"] * 5 + ["const unsigned char *"])
        self.assertEqual(self.header["rf_CalPWD"], ("void", ["int", "unsigned char *"]))
        self.assertEqual(self.header["rf_find_readers"][1],
                         ["const char *const *", "int", "rf_probe_result *", "int"])
        # The header's own types, read whole: every member of a structure,
        # and the hook's six parameters.
        self.assertEqual(set(self.types), {"rf_port_info", "rf_probe_result", "rf_time_ns",
                                           "rf_trace_hook", "rf_image", "rf_key",
                                           "rf_note_hook", "rf_dump_sector", "rf_dump_hook",
                                           "rf_restore_event", "rf_restore_hook"})
        self.assertEqual(self.types["rf_image"], ("opaque",))
        sector = dict(self.types["rf_dump_sector"][1])
        self.assertEqual(sector["why"], ("array", ("array", ("char",), 256), 16))
        self.assertEqual(self.types["rf_time_ns"], ("unsigned", 8))
        port = dict(self.types["rf_port_info"][1])
        self.assertEqual(len(port), 12)
        self.assertEqual(port["hardware_id"], ("array", ("char",), 256))
        self.assertEqual(port["vid"], ("signed", ctypes.sizeof(ctypes.c_int)))
        self.assertEqual(len(self.types["rf_trace_hook"][2]), 6)

    def test_every_row_matches_the_header_and_every_export_has_one(self):
        self.assertEqual(mismatches(self.header, self.exports, _native.PROTOTYPES, self.types),
                         [])

    def test_the_structures_and_the_hook_type_match_the_header(self):
        cases = [
            ("rf_port_info", _native.PortInfo),
            ("rf_probe_result", _native.ProbeResult),
            ("rf_trace_hook", _native.TRACE_HOOK),
            ("rf_time_ns", _native.TIME_NS),
            ("rf_key", _native.Key),
            ("rf_dump_sector", _native.DumpSector),
            ("rf_restore_event", _native.RestoreEvent),
            ("rf_note_hook", _native.NOTE_HOOK),
            ("rf_dump_hook", _native.DUMP_HOOK),
            ("rf_restore_hook", _native.RESTORE_HOOK),
        ]
        for name, ctype in cases:
            with self.subTest(name):
                self.assertEqual(_kind(ctype), self.types[name])

    def test_a_wrong_structure_or_hook_is_reported(self):
        text, i32, u8 = ctypes.c_char * 256, ctypes.c_int, ctypes.c_ubyte
        fields = list(_native.PortInfo._fields_)

        def structure(members):
            return type("Changed", (ctypes.Structure,), {"_fields_": members})

        hook_args = (ctypes.c_void_p, i32, i32, ctypes.POINTER(u8), i32)
        cases = [
            ("a member left out", structure(fields[:-1])),
            ("two members swapped", structure([fields[1], fields[0]] + fields[2:])),
            ("a text one byte short", structure(fields[:1] + [("stable_path", ctypes.c_char * 255)]
                                                + fields[2:])),
            ("an unsigned ID", structure(fields[:3] + [("vid", ctypes.c_uint)] + fields[4:])),
            ("a text as bytes", structure(fields[:5] + [("serial_number", u8 * 256)]
                                          + fields[6:])),
            ("a hook with a 32-bit time", ctypes.CFUNCTYPE(None, *hook_args, ctypes.c_uint32)),
            ("a hook without its context", ctypes.CFUNCTYPE(None, *hook_args[1:], ctypes.c_uint64)),
            ("a hook that returns an int", ctypes.CFUNCTYPE(i32, *hook_args, ctypes.c_uint64)),
        ]
        self.assertEqual(fields[5][0], "serial_number")
        for what, ctype in cases:
            with self.subTest(what):
                function = "rf_set_trace" if "hook" in what else "rf_list_ports"
                rows = [(n, r, a) for n, r, a in _native.PROTOTYPES if n != function]
                if function == "rf_set_trace":
                    rows.append((function, i32, (ctype, ctypes.c_void_p, i32)))
                else:
                    rows.append((function, i32, (ctypes.POINTER(ctype), i32)))
                found = mismatches(self.header, self.exports, rows, self.types)
                self.assertEqual(len(found), 1, found)
                self.assertTrue(found[0].startswith(function + " argument 1"), found)
        self.assertNotEqual(_kind(text), _kind(u8 * 256))

    def test_a_wrong_row_is_reported(self):
        u8, i32 = ctypes.c_ubyte, ctypes.c_int
        rows = {name: (restype, tuple(argtypes))
                for name, restype, argtypes in _native.PROTOTYPES}

        same = object()

        def changed(name, restype=same, argtypes=same):
            table = dict(rows)
            old_restype, old_argtypes = table[name]
            table[name] = (old_restype if restype is same else restype,
                           old_argtypes if argtypes is same else argtypes)
            return [(n, r, a) for n, (r, a) in table.items()]

        def without(name):
            return [(n, r, a) for n, (r, a) in rows.items() if n != name]

        cases = [
            ("signedness", changed("rf_dispmsg", argtypes=(i32, ctypes.c_byte, ctypes.c_char_p)),
             "rf_dispmsg argument 2"),
            ("width", changed("rf_beep", argtypes=(i32, u8)), "rf_beep argument 2"),
            ("int for a pointer", changed("rf_card", argtypes=(i32, u8, ctypes.c_uint)),
             "rf_card argument 3"),
            ("text for bytes", changed("rf_read", argtypes=(i32, u8, ctypes.c_char_p)),
             "rf_read argument 3"),
            ("pointer to the wrong number",
             changed("rf_readval", argtypes=(i32, u8, ctypes.POINTER(ctypes.c_uint))),
             "rf_readval argument 3"),
            ("an argument short", changed("rf_halt", argtypes=()), "rf_halt: header has 1"),
            ("an argument too many", changed("rf_exit", argtypes=(i32, i32)),
             "rf_exit: header has 1"),
            ("a result for void", changed("rf_CalPWD", restype=i32), "rf_CalPWD result"),
            ("void for a result", changed("rf_exit", restype=None), "rf_exit result"),
            ("a missing row", without("rf_init_device"), "rf_init_device: exported but"),
            ("a row of no function", list(_native.PROTOTYPES) + [("rf_extra", i32, (i32,))],
             "rf_extra: a row"),
            ("an int for a text result", changed("rf_result_name", restype=i32),
             "rf_result_name result"),
            ("one text for a list of texts",
             changed("rf_find_readers", argtypes=(ctypes.c_char_p, i32,
                                                  ctypes.POINTER(_native.ProbeResult), i32)),
             "rf_find_readers argument 1"),
            ("the other structure",
             changed("rf_probe_device", argtypes=(ctypes.c_char_p,
                                                  ctypes.POINTER(_native.PortInfo))),
             "rf_probe_device argument 2"),
        ]
        for what, table, expected in cases:
            with self.subTest(what):
                found = mismatches(self.header, self.exports, table, self.types)
                self.assertTrue(any(p.startswith(expected) for p in found), found)
                self.assertEqual(len(found), 1, found)

    def test_an_export_missing_from_the_header_is_reported(self):
        found = mismatches(self.header, self.exports + ["rf_new"], _native.PROTOTYPES,
                           self.types)
        self.assertIn("rf_new: exported but has no row", found)
        self.assertIn("rf_new: exported but not declared in the header", found)


if __name__ == "__main__":
    unittest.main()
