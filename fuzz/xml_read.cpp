// The bounded reader of outside XML: any bytes are read or refused without fault, a refusal
// leaves nothing behind, and a tree that is read keeps the bounds (small ones here, so that the
// fuzzer reaches their edges): no element deeper than the depth bound, and no more nodes and
// attributes than the markup count allows.
#include <algorithm>

#include "check.h"
#include "common/xml_read.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzz::Bytes(data, size);
  if (text.empty()) return 0;
  // The first byte picks the readers' options: the terminals' or the acquirers'.
  const bool answers = text[0] & 1;
  text.remove_prefix(1);
  const common::xml::ReadBounds b{4096, 64, 6};
  pugi::xml_document doc;
  auto got = common::xml::Load(doc, text, answers ? pugi::parse_default : pugi::parse_default | pugi::parse_ws_pcdata,
                               b, answers ? pugi::encoding_auto : pugi::encoding_utf8);
  if (!got) {
    FUZZ_CHECK(!doc.first_child());
    return 0;
  }
  FUZZ_CHECK(text.size() <= b.bytes);
  size_t nodes = 0, attributes = 0, depth = 0;
  pugi::xml_node n = doc.first_child();
  size_t level = 1;
  while (n) {
    ++nodes;
    for (auto a = n.first_attribute(); a; a = a.next_attribute()) ++attributes;
    if (n.type() == pugi::node_element) depth = std::max(depth, level);
    if (n.first_child()) {
      n = n.first_child();
      ++level;
      continue;
    }
    while (n && !n.next_sibling()) {
      n = n.parent();
      --level;
      if (n == doc) n = pugi::xml_node();
    }
    if (n) n = n.next_sibling();
  }
  FUZZ_CHECK(depth <= b.depth);
  // Each '<' starts at most one node and ends at most one run of text; each attribute has an '='.
  FUZZ_CHECK(nodes <= 2 * b.markup + 1);
  FUZZ_CHECK(attributes <= b.markup);
  return 0;
}
