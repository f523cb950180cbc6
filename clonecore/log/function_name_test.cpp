/*
 * Tests QualifiedFunctionName on signature texts in both the GCC-style and MSVC spellings,
 * covering namespaces, templates, operator() and trailing qualifiers. It runs once at run time and
 * once in a static_assert, then checks that CLONE_FUNCTION_NAME inside a static member function
 * yields "Probe::Name".
 */
#include "function_name.h"

#include <gtest/gtest.h>

namespace {

TEST(FunctionName, QualifiedNameFromPrettyFunction) {
  struct Case {
    const char* pretty;
    const char* name;
  };
  const Case cases[] = {
      {"bool CMemoryPool::InitMP(uint32_t)", "CMemoryPool::InitMP"},
      {"static CMemoryPool* CMemoryPool::GetMemoryPoolInstance()", "CMemoryPool::GetMemoryPoolInstance"},
      {"CLogWriter::CLogWriter()", "CLogWriter::CLogWriter"},
      {"int main(int, char**)", "main"},
      {"void ns::inner::CSock::Close(int)", "CSock::Close"},
      {"int CSList<T>::Append(T*) [with T = tagValid_Cluster]", "CSList<T>::Append"},
      {"std::vector<int> Foo::Bar(std::map<int, int>)", "Foo::Bar"},
      {"const char* CThing::Name() const", "CThing::Name"},
      {"bool CThing::operator()(int)", "CThing::operator()"},
      {"bool __cdecl ns::CMemoryPool::InitMP(unsigned int)", "CMemoryPool::InitMP"},  // MSVC's spelling
  };
  for (const auto& c : cases) EXPECT_EQ(clonecore::QualifiedFunctionName(c.pretty), c.name) << c.pretty;
  // Breaks the build, rather than a test run, if the function stops being usable in a constant
  // expression.
  static_assert(clonecore::QualifiedFunctionName("void A::B()") == "A::B");
}

struct Probe {
  static const char* Name() { return CLONE_FUNCTION_NAME; }
};

TEST(FunctionName, MacroGivesClassAndMethod) { EXPECT_STREQ(Probe::Name(), "Probe::Name"); }

}  // namespace
