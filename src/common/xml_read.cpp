/*
 * Load checks a text in three stages, cheapest first: CheckSize counts its bytes and its '<' and
 * '=' bytes in linear passes, pugixml parses it, and a DepthWalker walk over the built tree
 * measures its nesting. Any refusal resets the document, so a caller finds it either parsed and
 * within every bound or empty.
 */
#include "common/xml_read.h"

#include <algorithm>

namespace common::xml {

namespace {

// Stops at the first element deeper than the bound; pugixml walks the tree without recursion.
class DepthWalker : public pugi::xml_tree_walker {
 public:
  explicit DepthWalker(size_t bound) : bound_(bound) {}
  // With a bound of 2, the root (depth() 0, level 1) and its children (depth() 1, level 2) pass,
  // and a grandchild element (depth() 2, level 3) stops the walk; text and comment nodes are never
  // counted against the bound.
  bool for_each(pugi::xml_node& node) override {
    // depth() is 0 for the children of the document, so the root element is at 1.
    if (node.type() == pugi::node_element && static_cast<size_t>(depth()) + 1 > bound_) {
      beyond_ = true;
      return false;
    }
    return true;
  }
  bool beyond() const { return beyond_; }

 private:
  size_t bound_;
  bool beyond_ = false;
};

}  // namespace

std::string CheckSize(std::string_view text, const ReadBounds& b) {
  if (text.size() > b.bytes)
    return "XML document of " + std::to_string(text.size()) + " bytes, more than " + std::to_string(b.bytes);
  const size_t markup = static_cast<size_t>(std::count(text.begin(), text.end(), '<')) +
                        static_cast<size_t>(std::count(text.begin(), text.end(), '='));
  if (markup > b.markup)
    return "XML document with more than " + std::to_string(b.markup) + " tags and attributes";
  return "";
}

std::expected<void, ReadError> Load(pugi::xml_document& doc, std::string_view text, unsigned options,
                                    const ReadBounds& b, pugi::xml_encoding encoding) {
  // Emptied first so that a text refused by CheckSize does not leave an earlier document in doc.
  doc.reset();
  if (std::string why = CheckSize(text, b); !why.empty()) return std::unexpected(ReadError{std::move(why)});
  const pugi::xml_parse_result res = doc.load_buffer(text.data(), text.size(), options, encoding);
  if (!res) {
    doc.reset();
    return std::unexpected(ReadError{res.description(), true, res.offset});
  }
  DepthWalker walker(b.depth);
  doc.traverse(walker);
  if (walker.beyond()) {
    doc.reset();
    return std::unexpected(ReadError{"XML document nested more than " + std::to_string(b.depth) + " elements deep"});
  }
  return {};
}

}  // namespace common::xml
