// Files the library writes at names anyone can predict (the log, the DMA
// captures): each is a new file of this process. A link, a FIFO or any other
// file already at the name is never opened, followed or waited on; the name
// is then varied instead, so two processes never share a file.
#pragma once

#include <string>

namespace vexo {

// Creates `name` for writing (0666 before the umask, close-on-exec, appending
// when `append`). When the name is taken, tries "<stem>-1<ext>" up to
// "<stem>-99<ext>", the suffix going before the last extension. Returns the
// descriptor and sets `opened` to the name created, or returns -1 with errno
// set (EEXIST when every name was taken) and leaves `opened` empty.
int OpenNewFile(const std::string& name, bool append, std::string& opened);

// "<stem>-<n><ext>" of a name, n from 1.
std::string VariedName(const std::string& name, int n);

}  // namespace vexo
