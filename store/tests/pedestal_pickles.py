"""Writes the pedestal table cases for the calibration tests.

Usage: pedestal_pickles.py OUT_DIR. Every case is pickled with each protocol from 0 to 5 and
gzip-compressed into OUT_DIR/<case>-<protocol>.gz; OUT_DIR/manifest.json lists the files with
the table expected from them (as 32-bit float bit patterns) or null when the read must fail.
"""
import collections
import gzip
import json
import os
import pickle
import struct
import sys

import numpy


def f32_bits(x):
    return struct.unpack("<I", struct.pack("<f", float(x)))[0]


def bits_of(table):
    return [[[f32_bits(x) for x in window] for window in channel] for channel in table]


TABLE = [[[1.5, -2.25, 0.1], [3.0]], [[], [1e20, -0.0, float("inf")]]]
INTS = [[[1, -2, 2**63 - 1, -(2**63), 16777217]]]
ROW = [0.5, 0.25]
SHARED = [[ROW, ROW], [ROW]]
SELF = [[[1.0]]]
SELF[0].append(SELF)
LOOP = []
LOOP.append(LOOP)

# name: (value to pickle, table expected or None; "old" protocols 0 to 2 differ where noted)
CASES = {
    "list_top": ([TABLE, "anything"], TABLE),
    "tuple_top": ((TABLE, {"x": 1}), TABLE),
    "set_top": (frozenset([(((1.0, 2.0),),)]), [[[1.0, 2.0]]]),
    "dict_text_key": ({"data": TABLE, "note": "kept aside", "n": 3}, TABLE),
    "dict_bytes_key": ({b"data": TABLE}, TABLE),
    "tuple_forms": (((((1.0, 2.0),), ((3,),)),), [[[1.0, 2.0]], [[3.0]]]),
    "numbers_for_windows": ((((1.0, 2.0),), ((3,),)), None),
    "tuples_in_list": ([(((1.0, 2.0),), ((3,),))], [[[1.0, 2.0]], [[3.0]]]),
    "sets_of_numbers": ([[[{7.0}], [frozenset([8])]]], [[[7.0]], [[8.0]]]),
    "integers": ([INTS], INTS),
    "shared_sub_list": ({"data": SHARED}, [[ROW, ROW], [ROW]]),
    "empty_table": ({"data": []}, []),
    "none": (None, None),
    "int_key": ({0: TABLE}, None),
    "no_data_key": ({"other": TABLE}, None),
    "data_twice": ({"data": TABLE, b"data": TABLE}, None),
    "empty_list_top": ([], None),
    "bool_in_table": ([[[[True]]]], None),
    "big_int_in_table": ([[[[2**64]]]], None),
    "big_int_aside": ({"data": TABLE, "x": 2**70}, None),
    "none_in_table": ([[[[None]]]], None),
    "text_in_table": ([[[["1"]]]], None),
    "bytes_in_table": ([[[[b"1"]]]], None),
    "container_for_number": ([[[[[1.0]]]]], None),
    "number_for_window": ([[[1.0]]], None),
    "text_for_channel": ([["ab"]], None),
    "dict_for_window": ([[[{}]]], None),
    "number_top": (1.5, None),
    "ordered_dict": (collections.OrderedDict(data=TABLE), None),
    "complex_aside": ({"data": TABLE, "x": complex(1, 2)}, None),
    "numpy_table": ({"data": numpy.zeros((1, 1, 2), dtype=numpy.float32)}, None),
    "self_reference": ([SELF], None),
    "self_reference_aside": ({"data": TABLE, "x": LOOP}, None),
}
# Python 3 writes bytes through a module global (codecs.encode) in protocols 0 to 2, and sets
# and frozensets through one (builtins.set, builtins.frozenset) before protocol 4.
GLOBAL_BEFORE = {"dict_bytes_key": 3, "bytes_in_table": 3, "set_top": 4, "sets_of_numbers": 4}


def main():
    out = sys.argv[1]
    manifest = []
    for name, (value, expected) in CASES.items():
        for protocol in range(6):
            data = pickle.dumps(value, protocol=protocol)
            path = os.path.join(out, f"{name}-{protocol}.gz")
            with open(path, "wb") as f:
                f.write(gzip.compress(data))
            exp = expected
            if protocol < GLOBAL_BEFORE.get(name, 0):
                exp = None
            manifest.append({"name": name, "protocol": protocol, "file": path,
                             "expected": None if exp is None else bits_of(exp)})
        # The same bytes with what may and may not follow them.
        if name == "dict_text_key":
            data = pickle.dumps(value, protocol=4)
            variants = {
                "trailing_byte": (gzip.compress(data + b"\x00"), None),
                "after_member": (gzip.compress(data) + b"garbage", TABLE),
                "second_member": (gzip.compress(data) + gzip.compress(b"\x00"), TABLE),
            }
            good = gzip.compress(data)
            bad_crc = bytearray(good)
            bad_crc[-8] ^= 0x01
            bad_len = bytearray(good)
            bad_len[-1] ^= 0x01
            bad_body = bytearray(good)
            bad_body[len(good) // 2] ^= 0xFF
            variants.update({
                "corrupt_crc": (bytes(bad_crc), None),
                "corrupt_length": (bytes(bad_len), None),
                "corrupt_body": (bytes(bad_body), None),
                "truncated_trailer": (good[:-4], None),
                "truncated_half": (good[: len(good) // 2], None),
                "not_gzip": (data, None),
                "empty_input": (b"", None),
            })
            for vname, (blob, exp) in variants.items():
                path = os.path.join(out, f"{vname}.gz")
                with open(path, "wb") as f:
                    f.write(blob)
                manifest.append({"name": vname, "protocol": 4, "file": path,
                                 "expected": None if exp is None else bits_of(exp)})
    with open(os.path.join(out, "manifest.json"), "w") as f:
        json.dump(manifest, f)


main()
