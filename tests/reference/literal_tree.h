// The tree printed by the literal algorithm: every test a scan of the whole
// table. Slow (a deep tree costs the fourth power of its size) but plain,
// so it serves as the reference for the program's tree.
#pragma once

#include <cstdint>

namespace literal {

void print_tree(std::uint32_t parent, int depth);
bool has_unprinted_child(std::uint32_t id);
bool has_later_sibling(std::uint32_t parent, std::int32_t index);
std::uint32_t parent_of(std::uint32_t id);

}  // namespace literal
