#pragma once

#include <utility>
#include <vector>

// The extension-to-MIME pairs in table order; FileUtil::LoadMimes builds its map from them.
const std::vector<std::pair<const char*, const char*>>& MimeTablePairs();
