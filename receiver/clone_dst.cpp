/*
 * Only the constructor, which keeps the conf.ini path, and a defaulted destructor.
 */
#include "clone_dst.h"

CNTFSCloneDst::CNTFSCloneDst(std::string confPath) : m_confPath(std::move(confPath)) {}

CNTFSCloneDst::~CNTFSCloneDst() = default;
