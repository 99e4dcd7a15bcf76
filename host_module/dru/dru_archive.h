// The host framework's archive classes, as the module uses them, for a
// build without the host's own framework: archives of named text fields and
// their serialised form, the message templates that read themselves from a
// bus message, and the archive service where message schemas are
// registered.
//
// The serialised form of an archive (the bytes of a bus message) is
// described with IDruMessage in host_module/dru/dru_bus.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "host_module/dru/dru_bus.h"
#include "host_module/dru/dru_string.h"

namespace Dru {

// CDruArchiveObjHelper is one archive: a name and an ordered list of text
// fields.
class CDruArchiveObjHelper {
 public:
  // An empty archive named `name`, to write fields into.
  explicit CDruArchiveObjHelper(const CString& name);
  // The archive that `bytes` hold; invalid unless they are exactly one
  // archive in the serialised form. A null `bytes` is invalid.
  CDruArchiveObjHelper(const uint8_t* bytes, uint32_t length);

  bool IsValid() const { return valid_; }
  const CString& Name() const { return name_; }
  // MessageId is the id read with the archive (0 for one made to write).
  uint32_t MessageId() const { return id_; }

  // WriteString appends field `field` with `value` (every byte, zero bytes
  // included) and returns 1; 0, with nothing written, for an invalid
  // archive or a null or empty field name.
  uint32_t WriteString(const char* field, const CString& value);
  // ReadString sets `*value` to the first field named `field` and returns 1;
  // 0, with `*value` untouched, when the archive is invalid, holds no such
  // field, or `field` or `value` is null.
  uint32_t ReadString(const char* field, CString* value) const;

  // Flatten is the serialised form of the archive with message id `id`;
  // empty for an invalid archive.
  std::string Flatten(uint32_t id) const;

 private:
  bool valid_ = true;
  CString name_;
  uint32_t id_ = 0;
  std::vector<std::pair<std::string, std::string>> fields_;
};

class CDruMessageHelper {
 public:
  // FlatternToMsg turns `archive` into a bus message with id `id`; null for
  // an invalid archive.
  static std::unique_ptr<CDruMessage> FlatternToMsg(const CDruArchiveObjHelper& archive,
                                                    uint32_t id);
};

// CDruArchiveVarivant is the data kind of a schema node, with its default
// text.
class CDruArchiveVarivant {
 public:
  enum class Kind { kNone, kString };
  // SetString makes the data a text, `text` (to its first zero byte; null
  // is the empty text) its default.
  void SetString(const char* text = nullptr);
  Kind kind() const { return kind_; }
  const CString& text() const { return text_; }

 private:
  Kind kind_ = Kind::kNone;
  CString text_;
};

namespace Archive {

// CDruArchiveTreeNode is one node of a message schema.
class CDruArchiveTreeNode {
 public:
  void SetName(const CString& name) { name_ = name; }
  const CString& Name() const { return name_; }
  void SetContainer(uint32_t container) { container_ = container; }
  uint32_t Container() const { return container_; }
  void SetEssential(uint32_t essential) { essential_ = essential; }
  uint32_t Essential() const { return essential_; }
  void SetCountAttr(uint32_t count) { count_ = count; }
  uint32_t CountAttr() const { return count_; }
  CDruArchiveVarivant& Data() { return data_; }
  const CDruArchiveVarivant& Data() const { return data_; }

  // AppendChild makes `child` the last child of this node, which owns it
  // from then on; null is ignored.
  void AppendChild(std::unique_ptr<CDruArchiveTreeNode> child);
  size_t ChildCount() const { return children_.size(); }
  const CDruArchiveTreeNode* Child(size_t i) const {
    return i < children_.size() ? children_[i].get() : nullptr;
  }

 private:
  CString name_;
  uint32_t container_ = 0;
  uint32_t essential_ = 0;
  uint32_t count_ = 0;
  CDruArchiveVarivant data_;
  std::vector<std::unique_ptr<CDruArchiveTreeNode>> children_;
};

// CDruArchivePackageTree is the schema of one kind of message: a name, a
// tree attribute and a tree of nodes under one root.
class CDruArchivePackageTree {
 public:
  void SetName(const CString& name) { name_ = name; }
  const CString& Name() const { return name_; }
  void SetTreeAttr(uint32_t attr) { attr_ = attr; }
  uint32_t TreeAttr() const { return attr_; }
  // GetRootNode is the tree's root, made on first use. A tree without a name
  // has no root (null): a schema must be named before it is built.
  CDruArchiveTreeNode* GetRootNode();
  const CDruArchiveTreeNode* RootNode() const { return root_.get(); }

 private:
  CString name_;
  uint32_t attr_ = 0;
  std::unique_ptr<CDruArchiveTreeNode> root_;
};

// CDruArchiveServiceImp is the process-wide archive service: it keeps the
// registered schemas for the life of the process.
class CDruArchiveServiceImp {
 public:
  // GetImp is the one service of the process; never null.
  static CDruArchiveServiceImp* GetImp();

  CDruArchiveServiceImp() = default;
  CDruArchiveServiceImp(const CDruArchiveServiceImp&) = delete;
  CDruArchiveServiceImp& operator=(const CDruArchiveServiceImp&) = delete;

  // AddPackageTree registers `tree`, which the service owns from then on;
  // null is ignored. Any thread.
  void AddPackageTree(std::unique_ptr<CDruArchivePackageTree> tree);

  size_t TreeCount() const;
  // TreeNames are the names of the registered trees in registration order.
  std::vector<std::string> TreeNames() const;
  // FindTree is the first registered tree named `name`, or null. Trees are
  // never removed, so the pointer stays valid while the process runs.
  const CDruArchivePackageTree* FindTree(const std::string& name) const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<CDruArchivePackageTree>> trees_;  // guarded by mutex_
};

// DruMessageTemplate_0 is a bus message: its name and id, and the fields
// that a derived template adds. Slot order matters to the framework.
class DruMessageTemplate_0 {
 public:
  // kStoredId asks Serialize for the message's own id.
  static constexpr uint32_t kStoredId = 0xFFFFFFFF;

  DruMessageTemplate_0(const char* name, uint32_t id);
  virtual ~DruMessageTemplate_0() = default;

  // Serialize is the bus message of this message with id `id` (kStoredId:
  // the stored one); null when the message has no name or its fields cannot
  // be written.
  virtual std::unique_ptr<CDruMessage> Serialize(uint32_t id = kStoredId) const;
  // Parse reads the fields from `message`: non-zero when they could be
  // read; 0 for a null message, bytes that are no archive or a missing
  // field.
  virtual uint32_t Parse(const IDruMessage* message);
  // WriteFields writes the message's fields into `archive`; 0 for a null or
  // invalid archive. The base has no field to write.
  virtual uint32_t WriteFields(CDruArchiveObjHelper* archive) const;
  // ReadFields reads the message's fields from `archive`; 0 for a null or
  // invalid archive. The base has no field to read.
  virtual uint32_t ReadFields(const CDruArchiveObjHelper* archive);
  virtual uint32_t FieldCount() const = 0;

  const CString& Name() const { return name_; }
  uint32_t Id() const { return id_; }

 private:
  CString name_;
  uint32_t id_;
};

// DruMessageTemplate_1 is a bus message of one text field.
template <typename Value>
class DruMessageTemplate_1 : public DruMessageTemplate_0 {
 public:
  DruMessageTemplate_1(const char* name, uint32_t id, const char* field)
      : DruMessageTemplate_0(name, id), field_(field) {}

  uint32_t WriteFields(CDruArchiveObjHelper* archive) const override {
    return archive == nullptr ? 0 : archive->WriteString(field_.c_str(), value_);
  }
  uint32_t ReadFields(const CDruArchiveObjHelper* archive) override {
    return archive == nullptr ? 0 : archive->ReadString(field_.c_str(), &value_);
  }
  uint32_t FieldCount() const override { return 1; }

  const CString& FieldName() const { return field_; }
  Value& value() { return value_; }
  const Value& value() const { return value_; }

 private:
  CString field_;
  Value value_;
};

}  // namespace Archive
}  // namespace Dru
