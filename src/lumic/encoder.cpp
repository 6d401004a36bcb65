// The rows of the encoder's class table, the record rule over field tables, and the rules
// for ostrel::Values, whose kind is only known at run time.
#include "lumic/encoder.h"

#include "Tessaly/datetime.h"

namespace lumic::encoder_detail {
namespace {

NuboValue* ChildOf(const Slot& s, ValueType kind) {
  if (s.where == Slot::Where::Key) return s.node->SetKeyCached(s.key, kind, s.cache);
  return s.node->SetIndexCached(s.index, kind, s.cache);
}

void LinkAt(const Slot& s, NuboValue* n) {
  if (s.where == Slot::Where::Key) {
    s.node->SetKeyValue(s.key, n);
  } else {
    s.node->SetIndexValue(s.index, n);
  }
}

bool IsSelf(const Slot& s) {
  return s.where == Slot::Where::Self;
}

// An error is written by its field table when it has one, else as the record the common
// error type is: its message under "s".
void PutError(const Slot& s, const ostrel::Error& err) {
  if (const auto* rec = dynamic_cast<const ostrel::Record*>(err.get())) {
    PutRecord(s, *rec);
    return;
  }
  NuboValue* target = Container(s, ValueType::Object);
  PutText(Slot::Key(target, "s", s.cache), err->Error());
}

void PutObject(const Slot& s, const ostrel::ObjectRef& obj) {
  if (const auto* m = dynamic_cast<const NuboValueMarshaler*>(obj.get())) {
    m->EncodeToNuboValue(SelfWritingTarget(s));
  } else if (const auto* h = dynamic_cast<const NuboValueHolder*>(obj.get())) {
    PutNodeRef(s, h->HeldNuboValue());
  } else if (const auto* map = dynamic_cast<const ostrel::StrMap*>(obj.get())) {
    EncodeMap(s, map->items());
  } else if (const auto* rec = dynamic_cast<const ostrel::Record*>(obj.get())) {
    PutRecord(s, *rec);
  }
}

}  // namespace

void PutText(const Slot& s, std::string_view v) {
  if (IsSelf(s)) {
    s.node->SetString(v);
  } else {
    ChildOf(s, ValueType::String)->SetString(v);
  }
}

void PutBool(const Slot& s, bool v) {
  if (IsSelf(s)) {
    s.node->SetBool(v);
  } else {
    LinkAt(s, SharedValue(v ? ValueType::True : ValueType::False));
  }
}

void PutInt(const Slot& s, std::int64_t v) {
  (IsSelf(s) ? s.node : ChildOf(s, ValueType::Int))->SetInt(v);
}

void PutFloat(const Slot& s, float v) {
  (IsSelf(s) ? s.node : ChildOf(s, ValueType::Float))->SetFloat(v);
}

void PutDouble(const Slot& s, double v) {
  (IsSelf(s) ? s.node : ChildOf(s, ValueType::Double))->SetDouble(v);
}

void PutTime(const Slot& s, ostrel::Time v) {
  if (IsSelf(s)) {
    s.node->SetDouble(tessaly::Time2DayTime(v));
  } else {
    ChildOf(s, ValueType::DateTime)->SetTime(v);
  }
}

void PutBytes(const Slot& s, std::string_view v) {
  NuboValue* n = s.node;
  if (!IsSelf(s)) {
    n = ChildOf(s, ValueType::Binary);
  } else if (n->Type() != ValueType::Binary && n->Type() != ValueType::Ext) {
    n->Reset(ValueType::Binary);
  }
  n->SetBinary(v, true);
}

void PutNodeCopy(const Slot& s, const NuboValue& v) {
  if (IsSelf(s)) {
    s.node->CopyFrom(&v, nullptr);
    return;
  }
  NuboValue* n = getValue(v.Type(), nullptr);
  n->ShareFrom(v);
  LinkAt(s, n);
}

void PutNodeRef(const Slot& s, const NuboValue* v) {
  if (v == nullptr) return;
  if (IsSelf(s)) {
    s.node->CopyFrom(v, nullptr);
  } else {
    LinkAt(s, const_cast<NuboValue*>(v));
  }
}

NuboValue* Container(const Slot& s, ValueType kind) {
  if (!IsSelf(s)) return ChildOf(s, kind);
  s.node->Reset(kind);
  return s.node;
}

NuboValue* SelfWritingTarget(const Slot& s) {
  return IsSelf(s) ? s.node : ChildOf(s, ValueType::Int);
}

void PutEmptyMap(const Slot& s) {
  if (!IsSelf(s)) LinkAt(s, SharedValue(ValueType::Null));
}

void PutRecord(const Slot& s, const ostrel::Record& rec) {
  NuboValue* target = Container(s, ValueType::Object);
  for (const ostrel::Field& f : rec.Fields()) {
    ostrel::Value v = f.Get(rec);
    Slot fs = Slot::Key(target, f.name, s.cache);
    // Scalars by their representation, private fields included.
    if (v.kind() == ostrel::Kind::Bool) {
      PutBool(fs, v.AsBool());
    } else if (v.IsSigned()) {
      PutInt(fs, v.AsInt());
    } else if (v.IsUnsigned()) {
      PutInt(fs, static_cast<std::int64_t>(v.AsUint()));
    } else if (v.kind() == ostrel::Kind::Float32) {
      PutFloat(fs, static_cast<float>(v.AsFloat()));
    } else if (v.kind() == ostrel::Kind::Float64) {
      PutDouble(fs, v.AsFloat());
    } else if (v.kind() == ostrel::Kind::String) {
      PutText(fs, v.AsString());
    } else if (v.kind() == ostrel::Kind::Duration) {
      PutInt(fs, static_cast<std::int64_t>(v.AsDuration().count()));
    } else if (f.is_public) {
      PutDynamic(fs, v);
    }
  }
}

void PutDynamic(const Slot& s, const ostrel::Value& v) {
  switch (v.kind()) {
    case ostrel::Kind::Null:
      return;
    case ostrel::Kind::Bool:
      PutBool(s, v.AsBool());
      return;
    case ostrel::Kind::Float32:
      PutFloat(s, static_cast<float>(v.AsFloat()));
      return;
    case ostrel::Kind::Float64:
      PutDouble(s, v.AsFloat());
      return;
    case ostrel::Kind::String:
      PutText(s, v.AsString());
      return;
    case ostrel::Kind::Bytes:
      PutBytes(s, v.AsBytes().view());
      return;
    case ostrel::Kind::Time:
      PutTime(s, v.AsTime());
      return;
    case ostrel::Kind::Duration:
      PutInt(s, static_cast<std::int64_t>(v.AsDuration().count()));
      return;
    case ostrel::Kind::Error:
      PutError(s, v.AsError());
      return;
    case ostrel::Kind::List: {
      NuboValue* target = Container(s, ValueType::Array);
      const ostrel::List& list = v.AsList();
      for (std::size_t i = 0; i < list.size(); i++)
        PutDynamic(Slot::Index(target, static_cast<std::int64_t>(i), s.cache), list[i]);
      return;
    }
    case ostrel::Kind::Object:
      PutObject(s, v.AsObject());
      return;
    default:
      if (v.IsSigned()) {
        PutInt(s, v.AsInt());
      } else if (v.IsUnsigned()) {
        PutInt(s, static_cast<std::int64_t>(v.AsUint()));
      }
      return;
  }
}

}  // namespace lumic::encoder_detail
