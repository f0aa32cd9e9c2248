"""Reads the interface description records out of a built shared library: its ELF dynamic
symbol table names them, and each must be an exported, read-only data object."""

import struct

PREFIX = "vek_iface_"

SHT_DYNSYM = 11
SHF_WRITE, SHF_ALLOC = 0x1, 0x2
STT_OBJECT, STB_GLOBAL, STV_DEFAULT = 1, 1, 0


def elf_sections(data):
    assert data[:4] == b"\x7fELF" and data[4] == 2 and data[5] == 1, "not an ELF64 little-endian file"
    shoff, = struct.unpack_from("<Q", data, 0x28)
    shentsize, shnum = struct.unpack_from("<HH", data, 0x3A)
    fields = ("name", "type", "flags", "addr", "offset", "size", "link", "info", "addralign", "entsize")
    return [dict(zip(fields, struct.unpack_from("<IIQQQQIIQQ", data, shoff + i * shentsize))) for i in range(shnum)]


def exported_records(path):
    """{symbol: bytes} of the exported data objects whose names start with PREFIX."""
    data = open(path, "rb").read()
    sections = elf_sections(data)
    dynsym = next(s for s in sections if s["type"] == SHT_DYNSYM)
    strtab = sections[dynsym["link"]]
    out = {}
    for off in range(dynsym["offset"], dynsym["offset"] + dynsym["size"], dynsym["entsize"]):
        st_name, st_info, st_other, st_shndx, st_value, st_size = struct.unpack_from("<IBBHQQ", data, off)
        end = data.index(b"\0", strtab["offset"] + st_name)
        name = data[strtab["offset"] + st_name:end].decode()
        if not name.startswith(PREFIX):
            continue
        assert (st_info & 0xF, st_info >> 4, st_other & 0x3) == (STT_OBJECT, STB_GLOBAL, STV_DEFAULT), name
        section = sections[st_shndx]
        assert section["flags"] & SHF_ALLOC and not section["flags"] & SHF_WRITE, f"{name} is not read-only data"
        assert section["addr"] <= st_value and st_value + st_size <= section["addr"] + section["size"], name
        start = section["offset"] + st_value - section["addr"]
        out[name] = data[start:start + st_size]
    return out
