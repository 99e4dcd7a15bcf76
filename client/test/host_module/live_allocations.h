// A count of the blocks that operator new has handed out and operator
// delete has not yet taken back, in the whole test process: this test
// executable replaces the global allocation functions, and the loadable
// module opened by the tests binds to them too.
#pragma once

namespace VxObCryptoNS {
namespace test_support {

long LiveAllocations();

}  // namespace test_support
}  // namespace VxObCryptoNS
