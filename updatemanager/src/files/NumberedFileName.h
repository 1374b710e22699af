#pragma once

#include <string>

namespace Korvane
{
namespace UpdateManager
{

// The name a browser gives a download whose name is taken: " (N)" before the
// extension, "Setup.dmg" -> "Setup (1).dmg". The extension follows
// Chromium's rule (base::FilePath::Extension): the last one, except that a
// short second-to-last part before "gz", "xz", "bz2", "z" or "bz" counts
// with it, so "a.tar.gz" -> "a (1).tar.gz". A name without an extension, or
// whose only dot leads it (".profile"), gets the suffix at its end. N = 0
// gives the name back unchanged.
std::string NumberedFileName(const std::string& name, unsigned number);

} // namespace UpdateManager
} // namespace Korvane
