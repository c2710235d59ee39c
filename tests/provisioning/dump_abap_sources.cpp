// Writes the embedded ABAP sources of the catalogue into a folder under
// abapGit file names (with their small XML descriptions), for abaplint.
// Usage: dump_abap_sources <folder>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "provisioning/abap_catalog.h"

namespace {

// Writes the embedded class, interface and program sources of the catalogue to disk, each with a
// generated XML description beside it. The main loop picks a kind from the object type, and the
// kind then sets both the file extension and the XML body. File names are in lower case, while the
// XML keeps the name as the catalogue spells it. A wrong argument count returns 2, and a run that
// writes nothing returns 1.
std::string lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char is needed because tolower is undefined for negative char values.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string xml_for(const quib_rev::AbapObject& e, const std::string& kind) {
  const std::string name(e.name);
  // The std::string around CLAS makes the whole choice a string, which lets the literals on both
  // sides be joined with +.
  const std::string header =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<abapGit version=\"v1.0.0\" serializer=\"LCL_OBJECT_" +
      (kind == "clas" ? std::string("CLAS") : kind == "intf" ? "INTF" : "PROG") +
      "\" serializer_version=\"v1.0.0\">\n <asx:abap xmlns:asx=\"http://www.sap.com/abapxml\" "
      "version=\"1.0\">\n  <asx:values>\n";
  const std::string footer = "  </asx:values>\n </asx:abap>\n</abapGit>\n";
  std::string body;
  if (kind == "clas") {
    body = "   <VSEOCLASS>\n    <CLSNAME>" + name + "</CLSNAME>\n    <LANGU>E</LANGU>\n    <DESCRIPT>x</DESCRIPT>\n"
           "    <STATE>1</STATE>\n    <CLSCCINCL>X</CLSCCINCL>\n    <FIXPT>X</FIXPT>\n    <UNICODE>X</UNICODE>\n   </VSEOCLASS>\n";
  } else if (kind == "intf") {
    body = "   <VSEOINTERF>\n    <CLSNAME>" + name + "</CLSNAME>\n    <LANGU>E</LANGU>\n    <DESCRIPT>x</DESCRIPT>\n"
           "    <EXPOSURE>2</EXPOSURE>\n    <STATE>1</STATE>\n    <UNICODE>X</UNICODE>\n   </VSEOINTERF>\n";
  } else {
    body = "   <PROGDIR>\n    <NAME>" + name + "</NAME>\n    <SUBC>1</SUBC>\n    <FIXPT>X</FIXPT>\n    <UCCHECK>X</UCCHECK>\n   </PROGDIR>\n";
  }
  return header + body + footer;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: dump_abap_sources <folder>\n");
    return 2;
  }
  const std::filesystem::path folder = argv[1];
  std::filesystem::create_directories(folder);
  int written = 0;
  for (const quib_rev::AbapObject& e : quib_rev::abap_catalog()) {
    if (!e.embedded) continue;
    std::string kind;
    if (e.adt_type == "CLAS/OC") kind = "clas";
    else if (e.adt_type == "INTF/OI") kind = "intf";
    else if (e.adt_type == "PROG/P") kind = "prog";
    else continue;  // dictionary sources are not ABAP
    const std::string base = lower(e.name) + "." + kind;
    // Binary mode keeps the line ends of the source, and the temporary stream closes the file at
    // the end of the statement.
    std::ofstream(folder / (base + ".abap"), std::ios::binary) << e.source;
    std::ofstream(folder / (base + ".xml"), std::ios::binary) << xml_for(e, kind);
    ++written;
  }
  std::printf("%d sources written to %s\n", written, folder.c_str());
  return written > 0 ? 0 : 1;
}
