/*
 * Turns named string fields into a flat byte message and back, and keeps a process-wide list of
 * package trees. On the way out, a message template fills an archive helper, Flatten writes it as
 * bytes, and FlatternToMsg wraps those in a message. On the way in, the helper's byte constructor
 * parses everything before accepting any of it, and ReadString then looks fields up by name. An
 * invalid helper neither writes, reads nor flattens. The tree list is guarded by a mutex; the
 * trees themselves are not.
 */
#include "host_module/dru/dru_archive.h"

#include <algorithm>
#include <cstring>

namespace Dru {
namespace {

// Has no terminating zero, so sizeof is exactly the 4 bytes written and compared.
constexpr char kMagic[4] = {'D', 'R', 'U', '1'};

// Writes the highest byte first whatever the machine's byte order: 0x01020304 becomes 01 02 03 04.
// Reader::U32 must keep the same order.
void PutU32(std::string& out, uint32_t v) {
  out.push_back(static_cast<char>(v >> 24));
  out.push_back(static_cast<char>(v >> 16));
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}

void PutText(std::string& out, const std::string& text) {
  PutU32(out, static_cast<uint32_t>(text.size()));
  out += text;
}

// Reader walks serialised bytes; every read checks what is left first, so
// no length in the bytes can lead it outside them.
class Reader {
 public:
  Reader(const uint8_t* bytes, uint32_t length) : p_(bytes), left_(length) {}

  bool U32(uint32_t* v) {
    if (left_ < 4) return false;
    *v = (uint32_t{p_[0]} << 24) | (uint32_t{p_[1]} << 16) | (uint32_t{p_[2]} << 8) |
         uint32_t{p_[3]};
    p_ += 4;
    left_ -= 4;
    return true;
  }
  bool Bytes(size_t n, std::string* out) {
    // Compares against what is left rather than adding to the pointer, so a huge `n` cannot
    // overflow the test.
    if (left_ < n) return false;
    out->assign(reinterpret_cast<const char*>(p_), n);
    p_ += n;
    left_ -= n;
    return true;
  }
  // When the length reads but the text does not fit, the 4 length bytes are already consumed, so a
  // failed read ends the parse.
  bool Text(std::string* out) {
    uint32_t n = 0;
    return U32(&n) && Bytes(n, out);
  }
  size_t left() const { return left_; }

 private:
  const uint8_t* p_;
  size_t left_;
};

}  // namespace

CDruArchiveObjHelper::CDruArchiveObjHelper(const CString& name) : name_(name) {}

CDruArchiveObjHelper::CDruArchiveObjHelper(const uint8_t* bytes, uint32_t length) {
  // Stays false until the last check passes. Every early return therefore leaves a helper that
  // refuses reads and writes, with none of the partly read data in it.
  valid_ = false;
  if (bytes == nullptr) return;
  Reader in(bytes, length);
  std::string magic;
  std::string name;
  uint32_t id = 0;
  uint32_t count = 0;
  if (!in.Bytes(sizeof kMagic, &magic) || std::memcmp(magic.data(), kMagic, sizeof kMagic) != 0 ||
      !in.U32(&id) || !in.Text(&name) || !in.U32(&count)) {
    return;
  }
  // Each field takes at least its two lengths: a count the bytes cannot
  // hold is refused before a field is read. Nothing is reserved for the
  // count: a field in memory is several times the 8 bytes it takes in the
  // message at the least, so the fields grow only with what is read.
  if (count > in.left() / 8) return;
  std::vector<std::pair<std::string, std::string>> fields;
  for (uint32_t i = 0; i < count; ++i) {
    std::string field;
    std::string value;
    if (!in.Text(&field) || !in.Text(&value)) return;
    fields.emplace_back(std::move(field), std::move(value));
  }
  // Bytes left over after the last field make the whole message invalid, so the count must match
  // the contents exactly.
  if (in.left() != 0) return;
  name_ = CString(std::move(name));
  id_ = id;
  fields_ = std::move(fields);
  valid_ = true;
}

// Appends without looking for an earlier field of the same name. Writing "a" twice stores and
// flattens both, and ReadString then finds the first.
uint32_t CDruArchiveObjHelper::WriteString(const char* field, const CString& value) {
  if (!valid_ || field == nullptr || field[0] == '\0') return 0;
  fields_.emplace_back(field, value.str());
  return 1;
}

// Returns 0 and leaves `*value` untouched when the field is absent, so a caller can tell a missing
// field from an empty one by the return value.
uint32_t CDruArchiveObjHelper::ReadString(const char* field, CString* value) const {
  if (!valid_ || field == nullptr || value == nullptr) return 0;
  const auto it = std::find_if(fields_.begin(), fields_.end(),
                               [field](const auto& f) { return f.first == field; });
  if (it == fields_.end()) return 0;
  *value = CString(it->second);
  return 1;
}

// The layout is magic, id, name, field count, then name and value per field, each text preceded by
// its length. Name "ab" with one field "k" = "v" takes 4 + 4 + (4 + 2) + 4 + (4 + 1) + (4 + 1) =
// 28 bytes. The parsing constructor reads the same order, so change both together.
std::string CDruArchiveObjHelper::Flatten(uint32_t id) const {
  if (!valid_) return {};
  std::string out(kMagic, sizeof kMagic);
  PutU32(out, id);
  PutText(out, name_.str());
  PutU32(out, static_cast<uint32_t>(fields_.size()));
  for (const auto& f : fields_) {
    PutText(out, f.first);
    PutText(out, f.second);
  }
  return out;
}

std::unique_ptr<CDruMessage> CDruMessageHelper::FlatternToMsg(const CDruArchiveObjHelper& archive,
                                                              uint32_t id) {
  // Without this test an invalid archive would become a message with no bytes, since Flatten
  // answers it with an empty string.
  if (!archive.IsValid()) return nullptr;
  return std::make_unique<CDruMessage>(archive.Flatten(id));
}

void CDruArchiveVarivant::SetString(const char* text) {
  kind_ = Kind::kString;
  text_ = CString(text);
}

namespace Archive {

void CDruArchiveTreeNode::AppendChild(std::unique_ptr<CDruArchiveTreeNode> child) {
  if (child != nullptr) children_.push_back(std::move(child));
}

// The root is made on first request and stays owned by the tree. This takes no lock, so first
// calls from several threads need guarding by the caller.
CDruArchiveTreeNode* CDruArchivePackageTree::GetRootNode() {
  if (name_.empty()) return nullptr;
  if (root_ == nullptr) root_ = std::make_unique<CDruArchiveTreeNode>();
  return root_.get();
}

CDruArchiveServiceImp* CDruArchiveServiceImp::GetImp() {
  // A function-local object, not a leaked one: the registered trees are
  // freed when the process ends or the module holding the service is
  // unloaded.
  static CDruArchiveServiceImp service;
  return &service;
}

void CDruArchiveServiceImp::AddPackageTree(std::unique_ptr<CDruArchivePackageTree> tree) {
  if (tree == nullptr) return;
  std::lock_guard<std::mutex> lock(mutex_);
  trees_.push_back(std::move(tree));
}

size_t CDruArchiveServiceImp::TreeCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return trees_.size();
}

std::vector<std::string> CDruArchiveServiceImp::TreeNames() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> names;
  names.reserve(trees_.size());
  for (const auto& t : trees_) names.push_back(t->Name().str());
  return names;
}

// Returns the first match in order of registration. The list holds owning pointers, so the result
// stays good when later additions make the list grow, but the lock no longer covers it once this
// returns.
const CDruArchivePackageTree* CDruArchiveServiceImp::FindTree(const std::string& name) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& t : trees_) {
    if (t->Name().str() == name) return t.get();
  }
  return nullptr;
}

DruMessageTemplate_0::DruMessageTemplate_0(const char* name, uint32_t id) : name_(name), id_(id) {}

// Passing kStoredId picks the id given at construction; any other value replaces it for this
// message only. An empty name or a refusal from WriteFields yields null.
std::unique_ptr<CDruMessage> DruMessageTemplate_0::Serialize(uint32_t id) const {
  if (name_.empty()) return nullptr;
  CDruArchiveObjHelper archive(name_);
  if (WriteFields(&archive) == 0) return nullptr;
  return CDruMessageHelper::FlatternToMsg(archive, id == kStoredId ? id_ : id);
}

uint32_t DruMessageTemplate_0::Parse(const IDruMessage* message) {
  if (message == nullptr) return 0;
  const CDruArchiveObjHelper archive(message->GetBytes(), message->GetLength());
  return ReadFields(&archive);
}

// Adds no field itself and only answers whether the archive is usable, so a message built from
// this alone has a field count of 0.
uint32_t DruMessageTemplate_0::WriteFields(CDruArchiveObjHelper* archive) const {
  return archive != nullptr && archive->IsValid() ? 1 : 0;
}

uint32_t DruMessageTemplate_0::ReadFields(const CDruArchiveObjHelper* archive) {
  return archive != nullptr && archive->IsValid() ? 1 : 0;
}

}  // namespace Archive
}  // namespace Dru
