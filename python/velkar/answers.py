"""The Reader's answers of more than one value."""

from typing import NamedTuple


class HLRead(NamedTuple):
    """Reader.hl_read's answer: the block's bytes and the card's serial."""
    data: bytes
    serial: int


class HLReadHex(NamedTuple):
    """Reader.hl_readhex's answer: the block as hex text and the card's serial."""
    text: str
    serial: int


class HLValue(NamedTuple):
    """A value block's answer: the card's serial and the value."""
    serial: int
    value: int
