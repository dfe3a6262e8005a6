#!/usr/bin/env python3
"""Lists what a library exports and the device code it carries.

Exports are the defined dynamic symbols (default or protected visibility).
Device code is read from the .nv_fatbin section: one or more fat binary
containers (header magic 0xBA55ED50), each a run of entries with their own
headers giving the kind (PTX or ELF), the target architecture and the
payload. For an uncompressed ELF entry the cubin is opened too, for its
machine (e_flags) and its kernels.

  inspect_library.py libvolta_ops.so           # readable listing
  inspect_library.py --json libvolta_ops.so    # for tests and the demo
"""

import argparse
import io
import json
import shutil
import struct
import subprocess
import sys

from elftools.elf.elffile import ELFFile

FATBIN_MAGIC = 0xBA55ED50
# Container header: magic, version, header size, size of the entries after it.
CONTAINER = struct.Struct("<IHHQ")
# Entry header: kind, (unused), header size, payload size, compressed size,
# (unused), version minor and major, arch, identifier offset and length,
# flags, (unused), uncompressed size. The identifier and padding follow up
# to the header size; the payload follows the header.
ENTRY = struct.Struct("<HHIQIIHHIIIQQQ")
ENTRY_KINDS = {1: "PTX", 2: "ELF"}
FLAG_COMPRESSED = 0x2000
# A cubin's e_flags carry its sm_XX in the low byte; kernels are the
# functions whose st_other has the entry bit.
EF_CUDA_SM_MASK = 0xFF
STO_CUDA_ENTRY = 0x10
ELF64_SYM = struct.Struct("<IBBHQQ")  # name, info, other, shndx, value, size


def parse_cubin(data):
  elf = ELFFile(io.BytesIO(data))
  kernels = []
  symtab = elf.get_section_by_name(".symtab")
  if symtab:
    # pyelftools keeps only the visibility bits of st_other; read the byte.
    raw = symtab.data()
    for i, sym in enumerate(symtab.iter_symbols()):
      st_other = ELF64_SYM.unpack_from(raw, i * ELF64_SYM.size)[2]
      if sym["st_info"]["type"] == "STT_FUNC" and st_other & STO_CUDA_ENTRY:
        kernels.append(sym.name)
  arch = elf.header["e_flags"] & EF_CUDA_SM_MASK
  return {"elf_arch": arch, "kernels": sorted(kernels),
          "tensor_core_instructions": {
              k: count_opcode(elf, k, HMMA_OPCODE.get(arch)) for k in kernels}}


# Opcode (low 12 bits of an instruction's first 64-bit word) of the
# tensor-core matrix multiply-accumulate: HMMA.884 on sm_70, HMMA.1688 on
# sm_75.
HMMA_OPCODE = {70: 0x236, 72: 0x236, 75: 0x23C}


def count_opcode(elf, kernel, opcode):
  """Instructions of `opcode` in a kernel's code (128-bit instructions)."""
  text = elf.get_section_by_name(".text." + kernel)
  if text is None or opcode is None:
    return 0
  code = text.data()
  return sum(1 for i in range(0, len(code) - 15, 16)
             if struct.unpack_from("<Q", code, i)[0] & 0xFFF == opcode)


def parse_fatbin(data):
  """Entries of every container in a .nv_fatbin section's bytes."""
  entries = []
  offset = 0
  while offset + CONTAINER.size <= len(data):
    magic, version, header_size, fat_size = CONTAINER.unpack_from(data, offset)
    if magic != FATBIN_MAGIC:
      # Containers are padded to their alignment; anything else is foreign.
      if any(data[offset:offset + CONTAINER.size]):
        raise ValueError(f"no fat binary header at offset {offset:#x}")
      offset += CONTAINER.size
      continue
    pos = offset + header_size
    end = pos + fat_size
    while pos + ENTRY.size <= end:
      (kind, _, entry_header_size, payload_size, compressed_size, _, minor,
       major, arch, name_offset, name_length, flags, _,
       uncompressed_size) = ENTRY.unpack_from(data, pos)
      name = data[pos + name_offset:pos + name_offset + name_length]
      payload = data[pos + entry_header_size:
                     pos + entry_header_size + payload_size]
      entry = {"kind": ENTRY_KINDS.get(kind, f"kind {kind}"), "arch": arch,
               "version": f"{major}.{minor}",
               "identifier": name.split(b"\0")[0].decode(errors="replace"),
               "size": payload_size,
               "compressed": bool(flags & FLAG_COMPRESSED)}
      if entry["kind"] == "ELF" and not entry["compressed"]:
        entry.update(parse_cubin(payload))
      entries.append(entry)
      pos += entry_header_size + payload_size
    offset = end
  return entries


# STB_GNU_UNIQUE shares the number of STB_LOOS, the name pyelftools gives it.
STB_GNU_UNIQUE = "STB_LOOS"


def exports(elf):
  """Defined dynamic symbols of any binding but local, name -> binding."""
  found = {}
  for sym in elf.get_section_by_name(".dynsym").iter_symbols():
    if (sym["st_shndx"] != "SHN_UNDEF" and sym.name and
        sym["st_info"]["bind"] != "STB_LOCAL" and
        sym["st_other"]["visibility"] in ("STV_DEFAULT", "STV_PROTECTED")):
      bind = sym["st_info"]["bind"]
      found[sym.name] = "STB_GNU_UNIQUE" if bind == STB_GNU_UNIQUE else bind
  return dict(sorted(found.items()))


def needed(elf):
  """DT_NEEDED entries, in order."""
  dynamic = elf.get_section_by_name(".dynamic")
  return [tag.needed for tag in dynamic.iter_tags() if tag.entry.d_tag == "DT_NEEDED"]


def required_versions(elf):
  """Symbol versions the library needs, per file: {"libc.so.6": ["GLIBC_2.2.5", ...]}."""
  section = elf.get_section_by_name(".gnu.version_r")
  if section is None:
    return {}
  return {verneed.name: sorted(aux.name for aux in auxs)
          for verneed, auxs in section.iter_versions()}


def glibc_floor(versions):
  """The highest GLIBC_x.y that any file's requirements name, as (x, y)."""
  found = [tuple(int(p) for p in v.removeprefix("GLIBC_").split("."))[:2]
           for names in versions.values() for v in names
           if v.startswith("GLIBC_2.")]
  return max(found, default=None)


def inspect(path):
  with open(path, "rb") as f:
    elf = ELFFile(f)
    section = elf.get_section_by_name(".nv_fatbin")
    versions = required_versions(elf)
    floor = glibc_floor(versions)
    return {"library": str(path), "exports": exports(elf),
            "needed": needed(elf), "versions": versions,
            "glibc": ".".join(map(str, floor)) if floor else None,
            "fatbin": parse_fatbin(section.data()) if section else []}


def demangle(names):
  if not shutil.which("c++filt"):
    return names
  done = subprocess.run(["c++filt"], input="\n".join(names), text=True,
                        capture_output=True)
  return done.stdout.splitlines() if done.returncode == 0 else names


def short_name(readable):
  """A demangled name without its parameter list."""
  return readable.split("(")[0].removeprefix("void ")


def print_listing(info, full):
  print(f"{info['library']}")
  print(f"  needs: {', '.join(info['needed'])}; glibc {info['glibc']} or newer")
  print(f"  exports ({len(info['exports'])}):")
  names = list(info["exports"])
  for mangled, readable in zip(names, demangle(names)):
    if full:
      print(f"    {readable}" + (f"  [{mangled}]" if readable != mangled else ""))
    else:
      print(f"    {short_name(readable)}")
  print(f"  .nv_fatbin entries ({len(info['fatbin'])}):")
  for e in info["fatbin"]:
    arch = f"sm_{e['arch']}" if e["kind"] == "ELF" else f"compute_{e['arch']}"
    extra = " compressed" if e["compressed"] else ""
    print(f"    {e['kind']} {arch}, {e['size']} bytes{extra},"
          f" identifier '{e['identifier']}'")
    tensor = e.get("tensor_core_instructions", {})
    names = demangle(e.get("kernels", []))
    for k, readable in zip(e.get("kernels", []), names):
      name = k if full else short_name(readable)
      print(f"      kernel {name}: {tensor.get(k, 0)} tensor-core instructions")


def main():
  parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
  parser.add_argument("library", nargs="+")
  parser.add_argument("--json", action="store_true")
  parser.add_argument("--brief", action="store_true",
                      help="names without parameter lists or mangling")
  args = parser.parse_args()
  infos = [inspect(path) for path in args.library]
  if args.json:
    json.dump(infos if len(infos) > 1 else infos[0], sys.stdout, indent=2)
    print()
  else:
    for info in infos:
      print_listing(info, full=not args.brief)
  return 0


if __name__ == "__main__":
  sys.exit(main())
