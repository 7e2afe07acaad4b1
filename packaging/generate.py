#!/usr/bin/env python3
"""Generates the packaging sources that restate the module's own registration, so that the
installer and the registration-free manifest cannot drift from it:

  generate.py wix      --rgs RGS --idl IDL --bits 32|64 --out FILE.wxi
      the WiX include with the components whose RegistryValue rows write what regsvr32
      writes for that build (%MODULE% becoming the installed DLL's short path);
  generate.py manifest --rgs RGS --idl IDL --bits 32|64 --version A.B.C.D --out FILE.manifest
      the registration-free assembly manifest Ostra.Velmora.manifest.

The registration script's entries come from reading the script itself (the constructs it
uses: root, keys with NoRemove/ForceRemove, default values, named values, blocks); the type
library's entries (what RegisterTypeLib writes) from the library and interface attributes
of the IDL.
"""
import argparse
import re
import sys
from xml.sax.saxutils import quoteattr

# What RegisterTypeLib writes for a library with a disk image (LIBFLAG_FHASDISKIMAGE) and
# for an interface marshaled by the automation marshaler.
TYPELIB_FLAGS = "8"
AUTOMATION_MARSHALER = "{00020424-0000-0000-C000-000000000046}"
ASSEMBLY_NAME = "Ostra.Velmora"
MODULE_FILE = "Velmora.DLL"


class ScriptError(Exception):
    pass


def tokenize(text):
    tokens = []
    pos = 0
    # A key name may be a GUID in braces; any other brace opens or closes a block.
    pattern = re.compile(r"\s+|'((?:[^']|'')*)'|(\{[0-9A-Fa-f-]{36}\})|([{}=])|([^\s'{}=]+)")
    while pos < len(text):
        match = pattern.match(text, pos)
        if not match:
            raise ScriptError("cannot read the script at %r" % text[pos:pos + 20])
        pos = match.end()
        if match.group(1) is not None:
            tokens.append(("text", match.group(1).replace("''", "'")))
        elif match.group(2):
            tokens.append(("word", match.group(2)))
        elif match.group(3):
            tokens.append((match.group(3), match.group(3)))
        elif match.group(4):
            tokens.append(("word", match.group(4)))
    return tokens


def read_script(text):
    """The script's writes in order: ("key", PATH) and ("value", PATH, NAME, DATA); a key
    marked NoRemove is listed as ("existing", PATH)."""
    tokens = tokenize(text)
    writes = []
    pos = 0

    def take(kind=None):
        nonlocal pos
        if pos >= len(tokens) or (kind and tokens[pos][0] != kind):
            raise ScriptError("expected %s at token %d" % (kind, pos))
        pos += 1
        return tokens[pos - 1]

    def assignment():
        nonlocal pos
        if pos < len(tokens) and tokens[pos][0] == "=":
            pos += 1
            kind = take("word")[1]
            if kind.lower() != "s":
                raise ScriptError("only string values are supported, not %r" % kind)
            return take("text")[1]
        return None

    def block(parent):
        nonlocal pos
        take("{")
        while tokens[pos][0] != "}":
            word = take()
            modifier = None
            if word[0] == "word" and word[1].lower() in ("noremove", "forceremove"):
                modifier = word[1].lower()
                word = take()
            if word[0] == "word" and word[1].lower() == "val":
                name = take()[1]
                data = assignment()
                if data is None:
                    raise ScriptError("val %s without a value" % name)
                writes.append(("value", parent, name, data))
                continue
            path = word[1] if not parent else parent + "\\" + word[1]
            writes.append(("existing", path) if modifier == "noremove" else ("key", path))
            data = assignment()
            if data is not None:
                writes.append(("value", path, "@", data))
            if pos < len(tokens) and tokens[pos][0] == "{":
                block(path)
        take("}")

    root = take("word")[1]
    if root.upper() not in ("HKCR", "HKEY_CLASSES_ROOT"):
        raise ScriptError("only HKCR is supported, not %r" % root)
    block("")
    if pos != len(tokens):
        raise ScriptError("text after the root block")
    return writes


def idl_attributes(idl):
    """(library uuid, version, helpstring), [(interface name, uuid)] from the IDL."""
    text = open(idl, encoding="ascii").read()
    library = re.search(r"\[([^\]]*)\]\s*library\s+\w+", text)
    if not library:
        raise ScriptError("no library in %s" % idl)
    attributes = library.group(1)
    libid = re.search(r"uuid\(([0-9A-Fa-f-]+)\)", attributes).group(1).upper()
    version = re.search(r"version\(([\d.]+)\)", attributes).group(1)
    helpstring = re.search(r'helpstring\("([^"]*)"\)', attributes).group(1)
    interfaces = [(m.group(2), m.group(1).upper()) for m in
                  re.finditer(r"\[[^\]]*uuid\(([0-9A-Fa-f-]+)\)[^\]]*\]\s*interface\s+(\w+)", text)]
    coclass = re.search(r"\[([^\]]*)\]\s*coclass\s+(\w+)", text)
    clsid = re.search(r"uuid\(([0-9A-Fa-f-]+)\)", coclass.group(1)).group(1).upper()
    return {"libid": "{%s}" % libid, "version": version, "helpstring": helpstring,
            "interfaces": [(name, "{%s}" % iid) for name, iid in interfaces], "clsid": "{%s}" % clsid,
            "class_help": re.search(r'helpstring\("([^"]*)"\)', coclass.group(1)).group(1)}


def entries(rgs, idl, bits):
    """The entries regsvr32 leaves: [(group, key, name or None, data)], group "class" for
    the class key (in the build's own view), "progid" for keys both builds share, "typelib"
    for the library's platform key, "shared" for the library's keys that both builds write
    alike, "helpdir" for the help folder, "interface" for the interface's keys, which
    RegisterTypeLib writes into both registry views, whichever the build; %FOLDER% stands for the installed
    folder, %MODULE% for the module's short path, %LONGMODULE% for its full path."""
    script = open(rgs, encoding="latin-1").read()
    attributes = idl_attributes(idl)
    result = []
    keys_with_values = set()
    for write in read_script(script):
        if write[0] == "value":
            keys_with_values.add(write[1].lower())
    for write in read_script(script):
        path = write[1]
        group = "class" if path.upper().startswith("CLSID\\") else "progid"
        if write[0] == "key" and path.lower() not in keys_with_values:
            result.append((group, path, None, None))
        elif write[0] == "value":
            result.append((group, path, write[2], write[3]))
    library = "TypeLib\\%s\\%s" % (attributes["libid"], attributes["version"])
    result.append(("shared", library, "@", attributes["helpstring"]))
    result.append(("typelib", library + "\\0\\win%d" % bits, "@", "%LONGMODULE%"))
    result.append(("shared", library + "\\FLAGS", "@", TYPELIB_FLAGS))
    result.append(("helpdir", library + "\\HELPDIR", "@", "%FOLDER%"))
    for name, iid in attributes["interfaces"]:
        key = "Interface\\" + iid
        result.append(("interface", key, "@", name))
        result.append(("interface", key + "\\ProxyStubClsid", "@", AUTOMATION_MARSHALER))
        result.append(("interface", key + "\\ProxyStubClsid32", "@", AUTOMATION_MARSHALER))
        result.append(("interface", key + "\\TypeLib", "@", attributes["libid"]))
        result.append(("interface", key + "\\TypeLib", "Version", attributes["version"]))
    return result


# Components. A component code has one definition: the same rows, the same attributes, in
# every package that holds it. The class, the type library's platform key and its help
# folder (the installed folder: it differs by bitness) belong to one build, each under a code
# of its own. The ProgIDs and the library's keys that both builds write alike are one 32-bit
# component, the same in both packages (these keys are shared by both registry views, so the
# component's view does not matter), under one code, so that Windows Installer counts both
# packages as its clients and removes it only with the last. The help folder thus goes with
# the package that wrote it: when either of two installed packages is removed it goes too
# (rather than naming a removed folder), and a repair of the remaining package writes it again.
COMPONENTS = {
    32: {"class": ("RegistryClass", "{5E0C9E47-2B8B-4C8D-9C5E-6B0E4C4E1A01}"),
         "typelib": ("RegistryTypeLibrary", "{5E0C9E47-2B8B-4C8D-9C5E-6B0E4C4E1A02}")},
    64: {"class": ("RegistryClass", "{5E0C9E47-2B8B-4C8D-9C5E-6B0E4C4E1A11}"),
         "typelib": ("RegistryTypeLibrary", "{5E0C9E47-2B8B-4C8D-9C5E-6B0E4C4E1A12}")},
}
# The shared component keeps the code of the packages of 1.0.0.1, which held two definitions
# of it (32-bit and 64-bit, each with its help folder): installed products count their
# clients under this code, and a new code would let the removal of an old package delete the
# ProgIDs that a new one still needs. From 1.1.0 on its definition is one.
SHARED_COMPONENT = ("RegistryShared", "{5E0C9E47-2B8B-4C8D-9C5E-6B0E4C4E1A20}")
# The interface's keys, once in each view that the package may write (a 32-bit and a 64-bit
# component), alike in both packages and shared by them in the same way. A 32-bit package
# may hold no 64-bit component (Windows Installer refuses it, ICE80), so the x86 package
# writes only the 32-bit view's keys; regsvr32 of the x86 build also writes the 64-bit view's
# under Wine, which only 64-bit clients read, and they need the x64 build anyway.
INTERFACE_COMPONENTS = [("RegistryInterface32", "{5E0C9E47-2B8B-4C8D-9C5E-6B0E4C4E1A31}", ""),
                        ("RegistryInterface64", "{5E0C9E47-2B8B-4C8D-9C5E-6B0E4C4E1A32}", ' Win64="yes"')]


def interface_components(bits):
    return INTERFACE_COMPONENTS if bits == 64 else INTERFACE_COMPONENTS[:1]


def wix_value(key, name, data):
    attributes = 'Root="HKCR" Key=%s Type="string"' % quoteattr(key)
    if name is None:
        # An empty key: created at installation and removed at removal, with no value.
        return "<RegistryValue %s Name=\"*\" Value=\"\" />" % attributes
    if name != "@":
        attributes += " Name=%s" % quoteattr(name)
    return "<RegistryValue %s Value=%s />" % (attributes, quoteattr(data))


def command_wix(args):
    groups = {"class": [], "typelib": [], "shared": [], "interface": []}
    for group, key, name, data in entries(args.rgs, args.idl, args.bits):
        if data is not None:
            data = data.replace("%MODULE%", "[!VelmoraDll]").replace("%LONGMODULE%", "[#VelmoraDll]")
            data = data.replace("%FOLDER%", "[INSTALLDIR]")
        target = {"progid": "shared", "helpdir": "typelib"}.get(group, group)
        groups[target].append(wix_value(key, name, data))
    win64 = ' Win64="yes"' if args.bits == 64 else ""
    lines = ["<?xml version=\"1.0\" encoding=\"utf-8\"?>",
             "<!-- Generated by packaging/generate.py from the registration script and the IDL. -->",
             "<Include>"]
    for group, (name, guid) in list(COMPONENTS[args.bits].items()) + [("shared", SHARED_COMPONENT)]:
        lines.append('  <Component Id="%s" Guid="%s"%s>' % (name, guid, "" if group == "shared" else win64))
        lines += ["    " + row for row in groups[group]]
        lines.append("  </Component>")
    for name, guid, view in interface_components(args.bits):
        lines.append('  <Component Id="%s" Guid="%s"%s>' % (name, guid, view))
        lines += ["    " + row for row in groups["interface"]]
        lines.append("  </Component>")
    lines.append("</Include>")
    with open(args.out, "w", encoding="utf-8", newline="\n") as out:
        out.write("\n".join(lines) + "\n")


def command_manifest(args):
    attributes = idl_attributes(args.idl)
    script = read_script(open(args.rgs, encoding="latin-1").read())
    values = {(w[1].lower(), w[2]): w[3] for w in script if w[0] == "value"}
    clsid = attributes["clsid"]
    class_key = "clsid\\" + clsid.lower()
    progid = values[(class_key + "\\progid", "@")]
    independent = values[(class_key + "\\versionindependentprogid", "@")]
    threading = values[(class_key + "\\inprocserver32", "ThreadingModel")]
    architecture = "x86" if args.bits == 32 else "amd64"
    lines = [
        '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>',
        '<assembly xmlns="urn:schemas-microsoft-com:asm.v1" manifestVersion="1.0">',
        '  <assemblyIdentity type="win32" name="%s" version="%s" processorArchitecture="%s"/>'
        % (ASSEMBLY_NAME, args.version, architecture),
        '  <file name="%s">' % MODULE_FILE,
        '    <comClass clsid="%s" progid="%s" threadingModel="%s" tlbid="%s" description=%s>'
        % (clsid, progid, threading, attributes["libid"], quoteattr(attributes["class_help"])),
        "      <progid>%s</progid>" % independent,
        "    </comClass>",
        # Wine's loader needs the helpdir attribute, even empty.
        '    <typelib tlbid="%s" version="%s" helpdir="" flags="HASDISKIMAGE"/>'
        % (attributes["libid"], attributes["version"]),
        "  </file>",
    ]
    for name, iid in attributes["interfaces"]:
        lines.append('  <comInterfaceExternalProxyStub name="%s" iid="%s" proxyStubClsid32="%s" tlbid="%s"/>'
                     % (name, iid, AUTOMATION_MARSHALER, attributes["libid"]))
    lines.append("</assembly>")
    with open(args.out, "w", encoding="utf-8", newline="\r\n") as out:
        out.write("\n".join(lines) + "\n")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("command", choices=["wix", "manifest"])
    parser.add_argument("--rgs", required=True)
    parser.add_argument("--idl", required=True)
    parser.add_argument("--bits", type=int, choices=[32, 64], required=True)
    parser.add_argument("--version")
    parser.add_argument("--out")
    args = parser.parse_args()
    try:
        {"wix": command_wix, "manifest": command_manifest}[args.command](args)
    except (ScriptError, KeyError, AttributeError) as error:
        print("generate.py: %s" % error, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
