#pragma once

namespace unitscope::test {

// Moves the calling process into a network namespace of its own with "lo" up, so that servers
// on fixed ports never meet those of other test processes or of the machine. Must run before
// the process starts any thread (namespaces are per thread); children inherit it. False when
// that is not allowed (not root): the process stays on the machine's network.
bool EnterPrivateNetwork();

// What the first call of EnterPrivateNetwork achieved.
bool InPrivateNetwork();

}  // namespace unitscope::test
