#!/usr/bin/env python3
"""Checks vek's own archive-schema codec against Google's protobuf runtime.

1. Every message that `schema_dump dump` encodes is decoded here from the generated v1_pb2
   module: the values must match what vek encoded, and protobuf must re-encode the same bytes.
2. Random messages built and serialized here are decoded by `schema_dump decode`: vek must see
   the same values and re-encode protobuf's bytes exactly.

Exit status 77 (a CTest skip) only when protoc or the protobuf module is missing.
"""

import argparse
import importlib.util
import json
import random
import subprocess
import sys

SKIP = 77


def skip(reason):
    print(f"SKIP: {reason}")
    sys.exit(SKIP)


def load_pb2(path):
    spec = importlib.util.spec_from_file_location("vek_schema_v1_pb2", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def is_repeated(field):
    if hasattr(field, "is_repeated"):
        return field.is_repeated
    return field.label == field.LABEL_REPEATED


def canon(msg):
    """The canonical form schema_dump prints: every field, null for absent, oneofs as {member: value}."""
    out = {}
    desc = msg.DESCRIPTOR
    for oneof in desc.oneofs:
        which = msg.WhichOneof(oneof.name)
        if which is None:
            out[oneof.name] = None
        else:
            member = getattr(msg, which)
            out[oneof.name] = {which: canon(member)} if member.DESCRIPTOR.fields else which
    for field in desc.fields:
        if field.containing_oneof is not None:
            continue
        value = getattr(msg, field.name)
        if is_repeated(field):
            out[field.name] = [canon(v) if field.message_type else v for v in value]
        elif field.message_type:
            out[field.name] = canon(value) if msg.HasField(field.name) else None
        else:
            out[field.name] = value
    return out


# ---- random messages ----

NAMES = ["", "a", "x1", "größe", "名前", "✓ ok", "tab\there", 'quote"\\', "n" * 130, "𝄞"]
U32_EDGES = [0, 1, 127, 128, 255, 16383, 16384, 65535, 2**31, 2**32 - 1]
U64_EDGES = U32_EDGES + [2**32, 2**35, 2**63 - 1, 2**63, 2**64 - 1]
ENUMS = [0, 1, 2, 3, 13, 14, 15, 127, 128, 2**31 - 1, -1, -(2**31)]


def u32(rng):
    return rng.choice(U32_EDGES) if rng.random() < 0.5 else rng.randrange(2**32)


def u64(rng):
    return rng.choice(U64_EDGES) if rng.random() < 0.5 else rng.randrange(2**64)


def fill_dtype(rng, d, depth):
    r = rng.random()
    if r < 0.55:
        d.scalar.kind = rng.choice(ENUMS)
        d.scalar.endianness = rng.choice(ENUMS)
    elif r < 0.85 and depth < 4:
        d.struct.SetInParent()
        for _ in range(rng.randrange(4)):
            f = d.struct.fields.add()
            f.name = rng.choice(NAMES)
            f.offset = u32(rng)
            if rng.random() < 0.8:
                fill_dtype(rng, f.dtype, depth + 1)
    d.shape.extend(u32(rng) for _ in range(rng.randrange(5)))
    d.itemsize = u32(rng) if rng.random() < 0.8 else 0
    d.alignment = u32(rng) if rng.random() < 0.8 else 0


def random_message(rng, pb2, type_name):
    m = getattr(pb2, type_name)()
    if type_name == "FileMetadata":
        m.archive_type = rng.choice(ENUMS)
        m.lib_version_semver = u64(rng)
    elif type_name == "ArrayHeader":
        m.shape.extend(u64(rng) for _ in range(rng.randrange(10)))
        m.block_shape.extend(u64(rng) for _ in range(rng.randrange(10)))
    elif type_name == "Dtype":
        fill_dtype(rng, m, 0)
    else:
        if rng.random() < 0.9:
            fill_dtype(rng, m.dtype, 0)
        m.nitems = u64(rng) if rng.random() < 0.8 else 0
        m.block_size = u64(rng) if rng.random() < 0.8 else 0
        if rng.random() < 0.9:
            m.codec.SetInParent()
            if rng.random() < 0.8:
                m.codec.zstd.SetInParent()
        for _ in range(rng.randrange(6)):
            f = m.filters.add()
            r = rng.random()
            if r < 0.45:
                f.byte_shuffle.SetInParent()
            elif r < 0.9:
                f.bit_shuffle.SetInParent()
        if rng.random() < 0.8:
            m.section_descriptor.SetInParent()
    return m


# ---- the two checks ----


def check_our_bytes(dump, pb2):
    out = subprocess.run([dump, "dump"], check=True, capture_output=True, text=True).stdout
    failures = 0
    count = 0
    for line in out.splitlines():
        case = json.loads(line)
        count += 1
        data = bytes.fromhex(case["hex"])
        msg = getattr(pb2, case["type"]).FromString(data)
        label = f'{case["type"]} "{case["case"]}"'
        if canon(msg) != case["value"]:
            failures += 1
            print(f"FAIL {label}: protobuf decodes {canon(msg)}, vek encoded {case['value']}")
        again = msg.SerializeToString()
        if again != data:
            failures += 1
            print(f"FAIL {label}: protobuf re-encodes {again.hex()}, vek wrote {data.hex()}")
    if count == 0:
        failures += 1
        print("FAIL: schema_dump printed no messages")
    return count, failures


def check_their_bytes(dump, pb2, per_type):
    rng = random.Random(0x5EC7)
    messages = [(t, random_message(rng, pb2, t))
                for t in ("FileMetadata", "ArrayHeader", "Dtype", "BlockTableHeader")
                for _ in range(per_type)]
    request = "".join(f"{t} {m.SerializeToString().hex()}\n" for t, m in messages)
    out = subprocess.run([dump, "decode"], input=request, check=True, capture_output=True, text=True).stdout
    answers = out.splitlines()
    if len(answers) != len(messages):
        print(f"FAIL: schema_dump answered {len(answers)} of {len(messages)} messages")
        return len(messages), 1
    failures = 0
    for (t, m), line in zip(messages, answers):
        answer = json.loads(line)
        data = m.SerializeToString()
        if "error" in answer:
            failures += 1
            print(f"FAIL {t} {data.hex()}: vek refuses it: {answer['error']}")
            continue
        if answer["value"] != canon(m):
            failures += 1
            print(f"FAIL {t} {data.hex()}: vek decodes {answer['value']}, protobuf encoded {canon(m)}")
        if answer["hex"] != data.hex():
            failures += 1
            print(f"FAIL {t} {data.hex()}: vek re-encodes {answer['hex']}")
    return len(messages), failures


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--dump", required=True, help="path of the schema_dump program")
    ap.add_argument("--pb2", help="v1_pb2.py generated by protoc")
    ap.add_argument("--no-protoc", action="store_true", help="protoc was not found when configuring")
    ap.add_argument("--random", type=int, default=300, help="random messages per type")
    args = ap.parse_args()

    if args.no_protoc or not args.pb2:
        skip("protoc was not found when the build was configured")
    try:
        import google.protobuf  # noqa: F401
    except ImportError:
        skip("the Python package protobuf is not installed")
    pb2 = load_pb2(args.pb2)

    ours, f1 = check_our_bytes(args.dump, pb2)
    theirs, f2 = check_their_bytes(args.dump, pb2, args.random)
    failures = f1 + f2
    print(f"vek messages read by protobuf: {ours}; protobuf messages read by vek: {theirs}; "
          f"mismatches: {failures}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
