#!/usr/bin/env python3
"""Writes the fuzzers' seed corpora (fuzz/corpus/<target>/) from the codec's and the
service's edge cases. Run it from anywhere; it rewrites the seed files it owns."""
import base64
import os

HERE = os.path.dirname(os.path.abspath(__file__))


def write(target, name, data):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


# The decoder's tolerance and its refusals.
decode_cases = {
    "empty": b"",
    "abc": b"YWJj",
    "abc_crlf": b"YW\r\nJj",
    "skipped_dash_underscore_high": b"Y-W_J\x80j\xff",
    "space_for_plus": b"+/+/ /+/",
    "pad2": b"YQ==",
    "pad1": b"YQ=",
    "nopad": b"YQ",
    "leftover_bits": b"YR==",
    "lone_pad": b"=",
    "pad_after_one": b"Y=",
    "pad_after_group": b"YWJj=",
    "after_pad_ignored": b"YWJjZA=xyz",
    "only_skipped": b"!!--\t\r\n\x01\x7f",
    "embedded_zero": b"YWJj\x00YWJj",
    "rfc4648": b"Zm9vYmFy",
}
for name, data in decode_cases.items():
    write("base64_decode", name, data)
    write("service_decrypt", name, data)

# Ciphertexts that decode to the working buffer's size and one byte more.
write("service_decrypt", "decodes_to_4096", base64.b64encode((bytes(range(1, 256)) * 17)[:4096]))
write("service_decrypt", "decodes_to_4097", base64.b64encode(b"\x41" * 4097))
write("service_decrypt", "decodes_to_4096_with_breaks",
      b"\r\n".join(base64.b64encode(b"\x42" * 4096)[i:i + 76] for i in range(0, 5464, 76)))

# Texts around the block and buffer limits.
texts = {
    "empty": b"",
    "abc": b"abc",
    "len15": b"A" * 15,
    "len16": b"0123456789abcdef",
    "len17": b"0123456789abcdefg",
    "len4095": b"x" * 4095,
    "len4096": b"y" * 4096,
    "len4097": b"z" * 4097,
    "embedded_zero": b"before\x00after the zero byte",
    "zero_in_second_block": b"0123456789abcdef01234\x00789abcdef",
    "high_bytes": bytes(range(0x80, 0x100)),
}
for name, data in texts.items():
    write("service_roundtrip", name, data)

# Registration scripts: the module's own, and the ways a script can fail to read or apply.
script_path = os.path.join(HERE, "..", "server", "Velmora.rgs")
if os.path.exists(script_path):
    with open(script_path, "rb") as f:
        script = f.read()
    write("registrar", "velmora_script", script)
    write("registrar", "velmora_script_module_replaced",
          script.replace(b"%MODULE%", b"C:\\\\PROGRA~1\\\\O''Brien\\\\VELMORA.DLL"))
    write("registrar", "velmora_script_truncated", script[: len(script) // 2])
    write("registrar", "velmora_script_embedded_nul", script[:40] + b"\x00" + script[40:])
nested = b"HKCR\r\n" + b"{ k\r\n" * 32 + b"}" * 32 + b"}\r\n"
registrar_cases = {
    "empty": b"",
    "root_only": b"HKCR",
    "unknown_root": b"HKLM { Foo = s 'bar' }",
    "two_roots": b"HKCR { A = s 'a' } hkcr { B { val V = s 'v' } }",
    "keywords_any_case": b"hkcr { noremove CLSID { forceremove {X} = S 'x' { VAL ThreadingModel = s 'Apartment' } } }",
    "quoted_names": b"HKCR { 'Key With Spaces' = s 'it''s' { 'TypeLib' = s '''' } }",
    "unterminated_quote": b"HKCR { A = s 'never closed }",
    "missing_close": b"HKCR { A { B = s 'b' }",
    "extra_close": b"HKCR { A } }",
    "lone_equals": b"HKCR { = }",
    "value_without_type": b"HKCR { A = 'x' }",
    "val_at_root": b"HKCR { val V = s 'v' }",
    "backslash_in_name": b"HKCR { A\\B = s 'x' }",
    "name_255": b"HKCR { " + b"n" * 255 + b" }",
    "name_256": b"HKCR { " + b"n" * 256 + b" }",
    "nested_32": nested,
    "nested_33": b"HKCR\r\n" + b"{ k\r\n" * 33 + b"}" * 33 + b"}\r\n",
    "force_remove_protected": b"HKCR { ForceRemove CLSID { ForceRemove TypeLib } }",
    "read_only_parent": b"HKCR { Ostra.Velmora.1 = s 'Velmora Class' { CLSID = s '{0BC67A66-04C5-4BEE-91F4-B04EA8DC288E}' } }",
    "others_keys": b"HKCR { NoRemove CLSID { {11111111-2222-3333-4444-555555555555} } Other.Class }",
    # ForceRemove over the harness's subtrees that make no progress or have stored names only.
    "force_remove_stuck": b"HKCR { A = s 'a' ForceRemove Fuzz { ForceRemove Stays } }",
    "force_remove_class_key": b"HKCR { NoRemove CLSID { ForceRemove {0BC67A66-04C5-4BEE-91F4-B04EA8DC288E} = s 'x' } }",
}
for name, data in registrar_cases.items():
    write("registrar", name, data)

# The code-page converter: the first byte chooses the code page (its index in
# codepage_convert_fuzz.cpp: 0 is 874, 1 932, 2 936, 3 949, 4 950, 5 to 13 1250 to 1258,
# 14 65001), the rest are the bytes or the text.
codepage_cases = {
    "949_cut_pair": bytes([3]) + b"\xa2\xe8",
    "949_cut_pair_then_letter": bytes([3]) + b"\xa2\xe8y",
    "932_lone_lead": bytes([1]) + b"ok\x81",
    "932_lead_then_zero": bytes([1]) + b"\x81\x00x",
    "950_box_characters": bytes([4]) + "═╞╡╪".encode(),
    "1252_c1_controls": bytes([7]) + "\x81\x8d\x8f\x90\x9d".encode(),
    "1255_letter_and_point": bytes([10]) + "\u05d1\u05bc".encode(),
    "1258_letter_and_mark": bytes([13]) + "\u00d3\u0303".encode(),
    "1252_best_fit": bytes([7]) + "āＺ😀".encode(),
    "utf8_broken": bytes([14]) + b"a\xe0A\xc0\x80\xed\xa0\x80\xf4\x90\x80\x80\xf0\x9f\x98",
    "utf8_text": bytes([14]) + "Grüße 서울 😀".encode(),
}
for name, data in codepage_cases.items():
    write("codepage_convert", name, data)
