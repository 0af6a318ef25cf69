"""Every public name of the module carries type hints, and the package says
so to type checkers (py.typed).

A type checker takes an unannotated parameter or return as Any, so a
public function left without hints silently turns off checking of its
callers: each function, method and property reached from __all__ must
annotate every parameter and its result. Run by run.py.
"""

import inspect
import os
import unittest

import velkar

LIBRARY = None
SIM = None


def unannotated(function):
    """The parts of `function`'s signature without a hint."""
    signature = inspect.signature(function)
    missing = [name for name, p in signature.parameters.items()
               if name not in ("self", "cls") and p.annotation is inspect.Parameter.empty]
    if signature.return_annotation is inspect.Signature.empty:
        missing.append("return")
    return missing


def public_callables():
    """(name, function) for every public function, method and property
    getter reachable from __all__."""
    for name in velkar.__all__:
        value = getattr(velkar, name)
        if inspect.isfunction(value):
            yield name, value
        elif inspect.isclass(value) and value.__module__.startswith("velkar"):
            for attr, member in vars(value).items():
                if attr.startswith("_") and attr not in ("__init__", "__enter__", "__exit__"):
                    continue
                if isinstance(member, (classmethod, staticmethod)):
                    member = member.__func__
                elif isinstance(member, property):
                    member = member.fget
                if inspect.isfunction(member):
                    yield "%s.%s" % (name, attr), member


class TypingTest(unittest.TestCase):
    def test_every_public_function_and_method_is_annotated(self):
        checked = dict(public_callables())
        # The table reaches the Reader's commands and the module's calls.
        for name in ("Reader.read", "Reader.events", "Reader.init", "probe", "set_trace",
                     "load_library", "Library.__init__", "ProbeResult.found"):
            self.assertIn(name, checked)
        missing = {name: unannotated(f) for name, f in checked.items() if unannotated(f)}
        self.assertEqual(missing, {}, "public names without type hints")

    def test_typed_tuples_name_their_field_types(self):
        for name in ("Event", "ProbeResult", "HLRead", "HLReadHex", "HLValue"):
            with self.subTest(name):
                cls = getattr(velkar, name)
                self.assertEqual(tuple(cls.__annotations__), cls._fields)

    def test_the_package_is_marked_typed(self):
        marker = os.path.join(os.path.dirname(velkar.__file__), "py.typed")
        self.assertTrue(os.path.isfile(marker), marker)


if __name__ == "__main__":
    unittest.main()
