// protoc-gen-dizu adds the canonical-hash member DizuHashInner to every
// generated message class. It runs in the same protoc invocation as the C++
// generator and writes through that generator's insertion points, so the
// member is declared inside the class and defined next to the other members.
//
// The encoding rules are the same for every message; what differs per type is
// kept in the tables below, in one place.

#include <google/protobuf/compiler/code_generator.h>
#include <google/protobuf/compiler/cpp/names.h>
#include <google/protobuf/compiler/plugin.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/io/printer.h>
#include <google/protobuf/io/zero_copy_stream.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;
using google::protobuf::compiler::GeneratorContext;
using google::protobuf::io::Printer;

// Types whose DizuHashInner throws: they are never signed, and hashing one is
// a programming error that must not pass silently.
const std::set<std::string> kDisabledTypes = {
    "client.MeetingLockRejection",
    "client.MeetingRejectionRequest",
    "client.FeatureFlags",
    "client.SavedEphemeralDeviceKeys",
    "client.IdentitySharingToken",
    "client.IdpDetailsInSecretStore",
    "client.DeviceSecretStorage",
    "client.MeetingCryptoState",
    "client.NeedBackupKeyNotification",
    "halcyxd.v1.SigchainToken",
    "halcyxd.v1.SignKeyForMeetingResponse",
    "halcyxd.v1.SignKeyForPhoneCallResponse",
    "halcyxd.v1.ServerKeysResponse",
    "halcyxd.v1.IdentitySnapshot",
    "halcyxd.v1.RejectParticipantEvent",
    "halcyxd.v1.LockMeetingEvent",
    "halcyxd.v1.GuestRetrySuccessEvent",
    "halcyxd.v1.Exception",
    "halcyxd.v1.UnexpectedErrorEvent",
};

// Types that get no DizuHashInner at all.
const std::set<std::string> kNoMemberTypes = {
    "halcyxd.v1.PostIDPAttestationRequest",
    "halcyxd.v1.PostIDPAttestationResponse",
    "halcyxd.v1.PostSigchainIDPAttestationRequest",
    "halcyxd.v1.PostSigchainIDPAttestationResponse",
    "halcyxd.v1.GetIDPAttestationRequest",
    "halcyxd.v1.GetIDPAttestationResponse",
};
// Matched against the whole package name, not as a prefix; a file in such a package gets no
// insertion at all, not even the include.
const std::set<std::string> kNoMemberPackages = {"halcyx_web_service"};

// Fields a type leaves out of its own encoding: the annexes, which their
// parents cover through the annex hash they carry instead.
const std::map<std::string, std::set<int>> kExcludedFields = {
    {"client.LPLState", {6}},
    {"client.LPLHeartbeatData", {6}},
    {"client.ParticipantKeyPackP2", {6}},
};

// Generate collects a file's messages, then inserts the include, one declaration per class and
// finally the definitions, which Define writes. Define relies on PresenceTest for whether a field
// is encoded and on Value for how. The generator holds no state of its own, so each file is
// handled independently.
class DizuGenerator : public google::protobuf::compiler::CodeGenerator {
 public:
  bool Generate(const FileDescriptor* file, const std::string& /*parameter*/,
                GeneratorContext* context, std::string* error) const override {
    if (kNoMemberPackages.count(file->package()) != 0) return true;
    const std::string base = google::protobuf::compiler::cpp::StripProto(file->name());

    std::vector<const Descriptor*> messages;
    // Only top-level messages are listed here; Collect descends to the nested ones.
    for (int i = 0; i < file->message_type_count(); ++i) Collect(file->message_type(i), &messages);
    if (messages.empty()) return true;

    {
      // The block ends this insertion before the next one is opened. The printer is declared after
      // the stream so that it is destroyed first, while the stream it returns its unused buffer to
      // still exists.
      std::unique_ptr<google::protobuf::io::ZeroCopyOutputStream> out(
          context->OpenForInsert(base + ".pb.h", "includes"));
      Printer p(out.get(), '$');
      p.Print("#include \"protocol/dizu/dizu.h\"\n");
    }
    for (const Descriptor* m : messages) {
      // Each class has an insertion point of its own, named after the full proto name, so each
      // message needs a separate stream.
      std::unique_ptr<google::protobuf::io::ZeroCopyOutputStream> out(
          context->OpenForInsert(base + ".pb.h", "class_scope:" + m->full_name()));
      Printer p(out.get(), '$');
      p.Print(
          "// DizuHashInner appends this message's canonical encoding to `hasher`.\n"
          "void DizuHashInner(::dizu::DizuHasher& hasher) const;\n");
    }
    // All definitions share this one stream. They land inside the package's namespace, which is
    // why Define can use class names without qualification.
    std::unique_ptr<google::protobuf::io::ZeroCopyOutputStream> out(
        context->OpenForInsert(base + ".pb.cc", "namespace_scope"));
    Printer p(out.get(), '$');
    for (const Descriptor* m : messages) {
      // The error makes the whole protoc run fail, so a definition that was half printed before it
      // does no harm.
      if (!Define(m, &p, error)) return false;
    }
    return true;
  }

 private:
  static void Collect(const Descriptor* d, std::vector<const Descriptor*>* out) {
    // Map entries are types protoc makes up for map fields, not messages someone declared.
    if (d->options().map_entry()) return;
    if (kNoMemberTypes.count(d->full_name()) == 0) out->push_back(d);
    // Runs for types in kNoMemberTypes too: leaving out a type does not leave out the messages
    // nested in it.
    for (int i = 0; i < d->nested_type_count(); ++i) Collect(d->nested_type(i), out);
  }

  // Uses the C++ generator's own naming, so that a field called `class` yields the accessor it
  // really has, `class_`.
  static std::string Accessor(const FieldDescriptor* f) {
    return google::protobuf::compiler::cpp::FieldName(f);
  }

  // Presence as the canonical hash sees it, which for scalars is the value,
  // not the has-bit.
  static std::string PresenceTest(const FieldDescriptor* f) {
    const std::string a = Accessor(f);
    // Must come first, because type() of a repeated field is the type of its elements.
    if (f->is_repeated()) return a + "_size() != 0";
    switch (f->type()) {
      case FieldDescriptor::TYPE_STRING:
      case FieldDescriptor::TYPE_BYTES:
        return "!" + a + "().empty()";
      case FieldDescriptor::TYPE_MESSAGE:
        // A submessage that is set but empty counts as present, unlike an empty string or a zero.
        return "has_" + a + "()";
      case FieldDescriptor::TYPE_BOOL:
        return a + "()";
      default:
        // For a uint32 field `count` this gives "count() != 0", so a zero that was set explicitly
        // is still treated as absent.
        return a + "() != 0";
    }
  }

  // Value returns the statement that encodes one value `expr` of field `f`.
  static bool Value(const FieldDescriptor* f, const std::string& expr, std::string* code,
                    std::string* error) {
    // Works on one element, so Define can use it for singular and repeated fields alike. Kinds not
    // listed, such as double, fixed32 or sint32, stop the generation instead of getting an
    // encoding by accident.
    switch (f->type()) {
      case FieldDescriptor::TYPE_STRING:
        *code = "::dizu::Text(hasher, " + expr + ");";
        return true;
      case FieldDescriptor::TYPE_BYTES:
        *code = "::dizu::Bytes(hasher, " + expr + ");";
        return true;
      case FieldDescriptor::TYPE_UINT32:
      case FieldDescriptor::TYPE_UINT64:
        *code = "::dizu::Unsigned(hasher, " + expr + ");";
        return true;
      // Both widths are widened to int64_t, so -1 is encoded the same from an int32 field as from
      // an int64 field.
      case FieldDescriptor::TYPE_INT32:
      case FieldDescriptor::TYPE_INT64:
        *code = "::dizu::DizuHashSignedInt(hasher, static_cast<int64_t>(" + expr + "));";
        return true;
      case FieldDescriptor::TYPE_BOOL:
        *code = "::dizu::Bool(hasher, " + expr + ");";
        return true;
      case FieldDescriptor::TYPE_MESSAGE:
        *code = expr + ".DizuHashInner(hasher);";
        return true;
      default:
        *error = f->full_name() + ": field kind has no canonical encoding";
        return false;
    }
  }

  static bool Define(const Descriptor* m, Printer* p, std::string* error) {
    // A nested message Outer.Inner is the class Outer_Inner at namespace scope.
    const std::string cls = google::protobuf::compiler::cpp::ClassName(m);
    std::map<std::string, std::string> vars = {{"cls", cls}, {"name", m->full_name()}};
    // Returns before the field checks below, so a disabled type may hold enum and map fields.
    if (kDisabledTypes.count(m->full_name()) != 0) {
      p->Print(vars,
               "void $cls$::DizuHashInner(::dizu::DizuHasher& /*hasher*/) const {\n"
               "  ::dizu::ThrowDisabled(\"$name$\");\n"
               "}\n\n");
      return true;
    }

    std::vector<const FieldDescriptor*> fields;
    const auto excluded = kExcludedFields.find(m->full_name());
    for (int i = 0; i < m->field_count(); ++i) {
      const FieldDescriptor* f = m->field(i);
      // Skipped before the kind checks and before the count, so an excluded field leaves no trace
      // in the encoding.
      if (excluded != kExcludedFields.end() && excluded->second.count(f->number()) != 0) continue;
      // To protobuf a map is a repeated message field and would otherwise reach the array branch
      // below, where its unspecified iteration order would make the hash unstable.
      if (f->is_map() || f->type() == FieldDescriptor::TYPE_ENUM) {
        *error = m->full_name() + ": a hashed type may hold no enum or map field (" + f->name() +
                 "); list the type as disabled";
        return false;
      }
      // The generated call would name a member that does not exist, so this reports the field here
      // rather than leaving it to the C++ compiler. A field of a disabled type passes: its hash
      // throws only when the field is present.
      if (f->type() == FieldDescriptor::TYPE_MESSAGE && !f->is_repeated() &&
          kNoMemberTypes.count(f->message_type()->full_name()) != 0) {
        *error = m->full_name() + ": field " + f->name() + " holds a type without a hash";
        return false;
      }
      fields.push_back(f);
    }
    // field(i) follows the order in the .proto file. Sorting by number keeps the hash the same
    // when declarations are moved; numbers are unique within a message, so there are no ties.
    std::sort(fields.begin(), fields.end(), [](const FieldDescriptor* a, const FieldDescriptor* b) {
      return a->number() < b->number();
    });

    p->Print(vars, "void $cls$::DizuHashInner(::dizu::DizuHasher& hasher) const {\n");
    // A message with nothing to encode still writes a head of 0 entries, so it adds something to
    // the hash.
    if (fields.empty()) {
      p->Print("  ::dizu::MapHead(hasher, 0);\n}\n\n");
      return true;
    }
    // The head carries the number of entries and comes before them, so the generated code has to
    // count at run time first. With field 1 "ab", field 2 zero and field 3 true, it writes a head
    // of 2 and then keys 1 and 3.
    p->Print("  uint64_t present = 0;\n");
    for (const FieldDescriptor* f : fields) {
      p->Print("  if ($test$) ++present;\n", "test", PresenceTest(f));
    }
    p->Print("  ::dizu::MapHead(hasher, present);\n");
    for (const FieldDescriptor* f : fields) {
      std::string code;
      const std::string a = Accessor(f);
      std::map<std::string, std::string> fv = {
          {"test", PresenceTest(f)}, {"num", std::to_string(f->number())}, {"a", a}};
      // The same test as in the counting pass; if the two differed, the head would promise a
      // different number of entries than follow.
      p->Print(fv,
               "  if ($test$) {\n"
               "    ::dizu::Key(hasher, $num$);\n");
      if (f->is_repeated()) {
        if (!Value(f, "element", &code, error)) return false;
        fv["code"] = code;
        // Elements are written without a presence test, so the list 0, 5 has an array head of 2
        // and keeps its zero.
        p->Print(fv,
                 "    ::dizu::ArrayHead(hasher, static_cast<uint64_t>($a$_size()));\n"
                 "    for (const auto& element : $a$()) {\n"
                 "      $code$\n"
                 "    }\n");
      } else if (f->type() == FieldDescriptor::TYPE_BOOL) {
        // Inside the presence test the value can only be true. Repeated bools take the branch
        // above, since their elements may be false.
        p->Print("    ::dizu::Bool(hasher, true);\n");
      } else {
        if (!Value(f, a + "()", &code, error)) return false;
        fv["code"] = code;
        p->Print(fv, "    $code$\n");
      }
      p->Print("  }\n");
    }
    p->Print("}\n\n");
    return true;
  }
};

}  // namespace

// PluginMain reads protoc's request from standard input and writes the response to standard
// output, so nothing else here may print there.
int main(int argc, char* argv[]) {
  DizuGenerator generator;
  return google::protobuf::compiler::PluginMain(argc, argv, &generator);
}
