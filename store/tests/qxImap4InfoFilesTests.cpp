#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>

#include "common/qxError.h"
#include "store/qxImap4FileHandler.h"
#include "store/tests/qxImap4FileHandlerTestSupport.h"

namespace qx::test {
namespace {

std::string ExtendedBytes(double AValue) {
  const TqxExtended80 E = DoubleToExtended(AValue);
  return std::string(reinterpret_cast<const char*>(E.data()), E.size());
}

TqxExtended80 ToExtended(const std::string& ABytes) {
  TqxExtended80 E{};
  std::memcpy(E.data(), ABytes.data(), E.size());
  return E;
}

const TDateTime cExampleDate = 45730 + 9.5 / 24;  // 2025-03-14 09:30

TEST(Extended80, KnownValues_HaveTheX87Layout) {
  const double Denormal = std::numeric_limits<double>::denorm_min();
  struct {
    const char* Name;
    double Value;
    std::string Expected;
  } Cases[] = {
      {"zero", 0.0, Bytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0})},
      {"negative zero", -0.0, Bytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0x80})},
      {"one", 1.0, Bytes({0, 0, 0, 0, 0, 0, 0, 0x80, 0xFF, 0x3F})},
      {"minus two", -2.0, Bytes({0, 0, 0, 0, 0, 0, 0, 0x80, 0x00, 0xC0})},
      {"the record example's date", cExampleDate, Bytes({0x00, 0x58, 0x55, 0x55, 0x55, 0x65, 0xA2, 0xB2, 0x0E, 0x40})},
      {"infinity", INFINITY, Bytes({0, 0, 0, 0, 0, 0, 0, 0x80, 0xFF, 0x7F})},
      {"smallest subnormal", Denormal, Bytes({0, 0, 0, 0, 0, 0, 0, 0x80, 0xCD, 0x3B})},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    EXPECT_EQ(ExtendedBytes(Case.Value), Case.Expected);
    const double Back = ExtendedToDouble(ToExtended(Case.Expected));
    EXPECT_EQ(Back, Case.Value);
    EXPECT_EQ(std::signbit(Back), std::signbit(Case.Value));
  }
}

TEST(Extended80, OutOfDoubleRange_BecomesInfinityOrZeroAndNaNStaysNaN) {
  EXPECT_EQ(ExtendedToDouble(ToExtended(Bytes({0, 0, 0, 0, 0, 0, 0, 0x80, 0xFE, 0x7F}))), INFINITY);
  EXPECT_EQ(ExtendedToDouble(ToExtended(Bytes({0, 0, 0, 0, 0, 0, 0, 0x80, 0x01, 0x80}))), -0.0);
  EXPECT_TRUE(std::isnan(ExtendedToDouble(ToExtended(Bytes({1, 0, 0, 0, 0, 0, 0, 0xC0, 0xFF, 0x7F})))));
  EXPECT_TRUE(std::isnan(ExtendedToDouble(DoubleToExtended(std::nan("")))));
  // A significand wider than a double rounds to the nearest one.
  EXPECT_EQ(ExtendedToDouble(ToExtended(Bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x3F}))), 2.0);
}

#if defined(__x86_64__) && LDBL_MANT_DIG == 64
// Where the compiler has the format itself, the hand conversion must agree
// with it bit for bit, both ways.
TEST(Extended80, MatchesTheNativeLongDouble) {
  const double Values[] = {1.0 / 3, -123456.789, 1e300, -1e-300, DBL_MAX, DBL_MIN, DBL_MIN / 3,
                           std::numeric_limits<double>::denorm_min() * 12345, cExampleDate};
  for (const double V : Values) {
    SCOPED_TRACE(V);
    const long double Native = V;
    TqxExtended80 NativeBytes{};
    std::memcpy(NativeBytes.data(), &Native, NativeBytes.size());
    EXPECT_EQ(DoubleToExtended(V), NativeBytes);
    EXPECT_EQ(ExtendedToDouble(NativeBytes), V);
  }
}
#endif

std::string Written(const std::function<void(TqxInfoWriter&)>& AWrite) {
  TqxMemoryStream Stream;
  TqxInfoWriter Writer(Stream);
  AWrite(Writer);
  return Stream.ToString();
}

TEST(InfoWriter, Integers_TakeTheSmallestTag) {
  struct {
    int32_t Value;
    std::string Expected;
  } Cases[] = {
      {0, Bytes({2, 0})},
      {127, Bytes({2, 0x7F})},
      {-128, Bytes({2, 0x80})},
      {128, Bytes({3, 0x80, 0})},
      {-129, Bytes({3, 0x7F, 0xFF})},
      {32767, Bytes({3, 0xFF, 0x7F})},
      {-32768, Bytes({3, 0x00, 0x80})},
      {32768, Bytes({4, 0x00, 0x80, 0, 0})},
      {std::numeric_limits<int32_t>::min(), Bytes({4, 0, 0, 0, 0x80})},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Value);
    EXPECT_EQ(Written([&](TqxInfoWriter& W) { W.WriteInteger(Case.Value); }), Case.Expected);
    TqxMemoryStream In(Case.Expected);
    EXPECT_EQ(TqxInfoReader(In).ReadInteger(), Case.Value);
  }
}

TEST(InfoWriter, Strings_AsciiShortLongAndUtf8) {
  const std::string Ascii255(255, 'a');
  const std::string Ascii256(256, 'b');
  struct {
    const char* Name;
    std::string Value;
    std::string ExpectedHeader;
  } Cases[] = {
      {"empty", "", Bytes({6, 0})},
      {"255 ASCII bytes", Ascii255, Bytes({6, 0xFF})},
      {"256 ASCII bytes", Ascii256, Bytes({12, 0x00, 0x01, 0, 0})},
      {"non-ASCII", "\xC3\x84rger", Bytes({20, 6, 0, 0, 0})},
      {"not valid UTF-8: kept as it is", "a\xFF", Bytes({20, 2, 0, 0, 0})},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    const std::string Data = Written([&](TqxInfoWriter& W) { W.WriteString(Case.Value); });
    EXPECT_EQ(Data, Case.ExpectedHeader + Case.Value);
    TqxMemoryStream In(Data);
    EXPECT_EQ(TqxInfoReader(In).ReadString(), Case.Value);
  }
}

TEST(InfoWriter, BooleansAndFloats) {
  EXPECT_EQ(Written([](TqxInfoWriter& W) { W.WriteBoolean(false); W.WriteBoolean(true); }), Bytes({8, 9}));
  EXPECT_EQ(Written([](TqxInfoWriter& W) { W.WriteFloat(1.0); }),
            Bytes({5, 0, 0, 0, 0, 0, 0, 0, 0x80, 0xFF, 0x3F}));
}

TEST(InfoReader, AcceptsEveryTagItsTypeAllows) {
  {
    // UTF-16LE "Ä€" (tag 18) and UTF-8 (tag 20) both arrive as native text.
    TqxMemoryStream In(Bytes({18, 2, 0, 0, 0, 0xC4, 0x00, 0xAC, 0x20, 20, 2, 0, 0, 0, 0xC3, 0x84}));
    TqxInfoReader Reader(In);
    EXPECT_EQ(Reader.ReadString(), "\xC3\x84\xE2\x82\xAC");
    EXPECT_EQ(Reader.ReadString(), "\xC3\x84");
  }
  {
    // A boolean is true for tag 9 only and takes nothing after its tag.
    TqxMemoryStream In(Bytes({9, 8, 2, 6}));
    TqxInfoReader Reader(In);
    EXPECT_TRUE(Reader.ReadBoolean());
    EXPECT_FALSE(Reader.ReadBoolean());
    EXPECT_FALSE(Reader.ReadBoolean());
    EXPECT_FALSE(Reader.ReadBoolean());
    EXPECT_EQ(In.Remaining(), 0);
  }
  {
    TqxMemoryStream In(Bytes({3, 0xFE, 0xFF, 2, 7}));
    TqxInfoReader Reader(In);
    EXPECT_EQ(Reader.ReadFloat(), -2.0);
    EXPECT_EQ(Reader.ReadFloat(), 7.0);
  }
}

TEST(InfoReader, WrongTagsAndShortOrCorruptData_RaiseReadErrors) {
  enum TKind { cInteger, cString, cFloat };
  struct {
    const char* Name;
    std::string Data;
    TKind Kind;
    const char* Message;
  } Cases[] = {
      {"integer with a string tag", Bytes({6, 0}), cInteger, "Invalid property value"},
      {"integer with the float tag", Bytes({5, 0, 0, 0, 0, 0, 0, 0, 0x80, 0xFF, 0x3F}), cInteger,
       "Invalid property value"},
      {"string with an integer tag", Bytes({2, 1}), cString, "Invalid property value"},
      {"string with the true tag", Bytes({9}), cString, "Invalid property value"},
      {"float with a string tag", Bytes({6, 0}), cFloat, "Invalid property value"},
      {"nothing at all", "", cInteger, "Stream read error"},
      {"int32 cut short", Bytes({4, 1, 2}), cInteger, "Stream read error"},
      {"float cut short", Bytes({5, 0, 0, 0}), cFloat, "Stream read error"},
      {"short string cut short", Bytes({6, 5, 'a'}), cString, "Stream read error"},
      {"long string with a huge length", Bytes({12, 0xFF, 0xFF, 0xFF, 0xFF, 'a'}), cString, "Stream read error"},
      {"UTF-8 string with a huge length", Bytes({20, 0xFF, 0xFF, 0xFF, 0x7F}), cString, "Stream read error"},
      {"UTF-16 count whose byte size overflows 32 bits", Bytes({18, 0x00, 0x00, 0x00, 0x80, 'a', 0}), cString,
       "Stream read error"},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    TqxMemoryStream In(Case.Data);
    TqxInfoReader Reader(In);
    try {
      switch (Case.Kind) {
        case cInteger: Reader.ReadInteger(); break;
        case cString: Reader.ReadString(); break;
        case cFloat: Reader.ReadFloat(); break;
      }
      ADD_FAILURE() << "no error";
    } catch (const EqxStreamError& E) {
      EXPECT_STREQ(E.what(), Case.Message);
    }
  }
}

std::string FreshInboxExample() {
  return Bytes({0x02, 0x01, 0x09, 0x02, 0x01, 0x06, 0x12}) + "282290483231167683" + Bytes({0x02, 0x00});
}

const std::string cRecordPath = "C:\\TrelvanMailBox\\TrelvanTester\\MAIL00000001.MSG";

std::string RecordExample() {
  return Bytes({0x06, 0x30}) + cRecordPath + Bytes({0x02, 0x01, 0x06, 0x05, 0x5C, 0x53, 0x65, 0x65, 0x6E}) +
         Bytes({0x05, 0x00, 0x58, 0x55, 0x55, 0x55, 0x65, 0xA2, 0xB2, 0x0E, 0x40});
}

TEST(MailBoxStore, FreshInbox_Is27BytesAndReadsBack) {
  TqxImap4MailBoxItem Item;
  Item.Subscribed = true;
  Item.UIDNext = 1;
  Item.UIDValidity = "282290483231167683";
  TqxMemoryStream Out;
  TqxImap4MailBoxStore(Item).SaveToStream(Out);
  EXPECT_EQ(Out.ToString(), FreshInboxExample());
  EXPECT_EQ(Out.Size(), 27);

  TqxImap4MailBoxItem Back;
  TqxMemoryStream In(FreshInboxExample());
  TqxImap4MailBoxStore(Back).LoadFromStream(In);
  EXPECT_TRUE(Back.Subscribed);
  EXPECT_EQ(Back.UIDNext, 1u);
  EXPECT_EQ(Back.UIDValidity, "282290483231167683");
  EXPECT_EQ(Back.LastMessageNumber, 0);
}

// The special use trails the fields earlier versions read, so their
// reader (which stops after the last number) takes such a file as it is;
// files without it read as no special use.
TEST(MailBoxStore, SpecialUse_TrailsTheOldFieldsAndIsOptional) {
  TqxImap4MailBoxItem Item;
  Item.Subscribed = true;
  Item.UIDNext = 1;
  Item.UIDValidity = "282290483231167683";
  Item.SpecialUse = "\\Sent \\Archive";
  TqxMemoryStream Out;
  TqxImap4MailBoxStore(Item).SaveToStream(Out);
  EXPECT_EQ(Out.ToString(), FreshInboxExample() + Bytes({0x06, 0x0E}) + "\\Sent \\Archive");

  TqxImap4MailBoxItem Back;
  TqxMemoryStream In(Out.ToString());
  TqxImap4MailBoxStore(Back).LoadFromStream(In);
  EXPECT_EQ(Back.SpecialUse, "\\Sent \\Archive");
  EXPECT_EQ(Back.UIDValidity, "282290483231167683");
  TqxMemoryStream Old(FreshInboxExample());
  TqxImap4MailBoxStore(Back).LoadFromStream(Old);
  EXPECT_EQ(Back.SpecialUse, "");
}

TEST(MailBoxStore, OtherVersion_CannotLoadAndNegativeLastNumberReadsAsZero) {
  TqxImap4MailBoxItem Item;
  TqxMemoryStream Version2(Bytes({2, 2, 9, 2, 1, 6, 0, 2, 0}));
  EXPECT_THROW(
      {
        try {
          TqxImap4MailBoxStore(Item).LoadFromStream(Version2);
        } catch (const EqxStreamError& E) {
          EXPECT_STREQ(E.what(), "Cannot load mailbox settings");
          throw;
        }
      },
      EqxStreamError);
  TqxMemoryStream Negative(Bytes({2, 1, 8, 4, 0, 0, 0, 0x80, 6, 1, '7', 2, 0xF9}));
  TqxImap4MailBoxStore(Item).LoadFromStream(Negative);
  EXPECT_FALSE(Item.Subscribed);
  EXPECT_EQ(Item.UIDNext, 0x80000000u);
  EXPECT_EQ(Item.LastMessageNumber, 0);
}

TEST(MessageStore, RecordExample_IsWrittenByteForByte) {
  TqxImap4MessageList List(true);
  TqxImap4MessageItem& Item = List.Add(std::make_unique<TqxImap4MessageItem>(cRecordPath));
  Item.UID = 1;
  Item.Flags = {TqxMailMessageFlag::mfSeen};
  Item.Date = cExampleDate;
  TqxMemoryStream Out;
  TqxImap4MessageStore(List).SaveToStream(Out);
  // The records as ever, then the MODSEQ trailer earlier readers stop before.
  EXPECT_TRUE(Out.ToString().starts_with(Bytes({2, 2, 2, 1}) + RecordExample()));
  EXPECT_TRUE(Out.ToString().ends_with("QXMODSEQ1 0 1 1"));

  TqxImap4MessageList Back(true);
  Back.Add(std::make_unique<TqxImap4MessageItem>("cleared by loading"));
  TqxMemoryStream In(Out.ToString());
  TqxImap4MessageStore(Back).LoadFromStream(In);
  ASSERT_EQ(Back.Count(), 1);
  EXPECT_EQ(Back.Items(0).Name, cRecordPath);
  EXPECT_EQ(Back.Items(0).UID, 1u);
  EXPECT_EQ(Back.Items(0).Flags, TqxMailMessageFlags{TqxMailMessageFlag::mfSeen});
  EXPECT_EQ(Back.Items(0).Date, cExampleDate);
}

TEST(MessageStore, Records_KeepTheirFileOrderThroughLoadAndSave) {
  TqxMemoryStream Original;
  {
    TqxInfoWriter W(Original);
    W.WriteInteger(2);
    W.WriteInteger(3);
    for (const auto& [Name, UID] : {std::pair{"c", 5}, {"a", -1}, {"b", 3}}) {
      W.WriteString(Name);
      W.WriteInteger(UID);
      W.WriteString("\\Deleted \\Seen");
      W.WriteFloat(1.5);
    }
  }
  TqxImap4MessageList List(true);
  Original.SetPosition(0);
  TqxImap4MessageStore(List).LoadFromStream(Original);
  ASSERT_EQ(List.Count(), 3);
  EXPECT_EQ(List.Items(1).UID, TqxImap4MessageItem::NoUID);
  EXPECT_EQ(List.Items(0).Flags, (TqxMailMessageFlags{TqxMailMessageFlag::mfDeleted, TqxMailMessageFlag::mfSeen}));
  TqxMemoryStream Again;
  TqxImap4MessageStore(List).SaveToStream(Again);
  EXPECT_TRUE(Again.ToString().starts_with(Original.ToString()));
}

TEST(MessageStore, FlagsText_KeepsKeywordsAndReadsEveryFormLeniently) {
  using F = TqxMailMessageFlag;
  struct {
    const char* Text;
    TqxMailMessageFlags Flags;
    TqxKeywordList Keywords;
    const char* Written;
  } Cases[] = {
      {"\\Seen $Forwarded NonJunk", {F::mfSeen}, {"$Forwarded", "NonJunk"}, "\\Seen $Forwarded NonJunk"},
      {"\\Deleted \\Seen", {F::mfDeleted, F::mfSeen}, {}, "\\Deleted \\Seen"},
      {"(\\SEEN $label1)", {F::mfSeen}, {"$label1"}, "\\Seen $label1"},
      {"\\Seen\\Draft", {F::mfSeen, F::mfDraft}, {}, "\\Seen \\Draft"},
      {"\\Bogus NonJunk nonjunk", {}, {"NonJunk"}, "NonJunk"},
      {"", {}, {}, ""},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Text);
    TqxMemoryStream Original;
    {
      TqxInfoWriter W(Original);
      W.WriteInteger(2);
      W.WriteInteger(1);
      W.WriteString("MAIL00000001.MSG");
      W.WriteInteger(1);
      W.WriteString(Case.Text);
      W.WriteFloat(1.5);
    }
    TqxImap4MessageList List(true);
    Original.SetPosition(0);
    TqxImap4MessageStore(List).LoadFromStream(Original);
    ASSERT_EQ(List.Count(), 1);
    EXPECT_EQ(List.Items(0).Flags, Case.Flags);
    EXPECT_EQ(List.Items(0).Keywords, Case.Keywords);

    TqxMemoryStream Again;
    TqxImap4MessageStore(List).SaveToStream(Again);
    Again.SetPosition(0);
    TqxInfoReader Reader(Again);
    Reader.ReadInteger();
    Reader.ReadInteger();
    Reader.ReadString();
    Reader.ReadInteger();
    const std::string Written = Reader.ReadString();
    EXPECT_EQ(Written, Case.Written);
    // What a reader knowing only the six names makes of it.
    EXPECT_EQ(StringToFlags(Written), Case.Flags);
  }
}

TEST(MessageStore, OtherVersionTruncationAndHugeCount_AreReadErrorsNeverCrashes) {
  TqxImap4MessageList List(true);
  TqxMemoryStream Version1(Bytes({2, 1, 2, 0}));
  try {
    TqxImap4MessageStore(List).LoadFromStream(Version1);
    ADD_FAILURE() << "no error";
  } catch (const EqxStreamError& E) {
    EXPECT_STREQ(E.what(), "Cannot load messages");
  }
  const std::string Whole = Bytes({2, 2, 2, 1}) + RecordExample();
  for (size_t Length = 0; Length < Whole.size(); ++Length) {
    SCOPED_TRACE(Length);
    TqxMemoryStream Cut(Whole.substr(0, Length));
    EXPECT_THROW(TqxImap4MessageStore(List).LoadFromStream(Cut), EqxStreamError);
  }
  TqxMemoryStream HugeCount(Bytes({2, 2, 4, 0xFF, 0xFF, 0xFF, 0x7F}) + RecordExample());
  try {
    TqxImap4MessageStore(List).LoadFromStream(HugeCount);
    ADD_FAILURE() << "no error";
  } catch (const EqxStreamError& E) {
    EXPECT_STREQ(E.what(), "Stream read error");
  }
}

TEST(InfoStoreFiles, SaveReplacesWholeFileAndMissingFileRaisesTheOpenText) {
  TTempDir Temp;
  const std::string Name = Temp.Path() + "imap.dat";
  WriteFile(Name, std::string(100, 'x'));
  TqxImap4MailBoxItem Item;
  Item.Subscribed = true;
  Item.UIDNext = 1;
  Item.UIDValidity = "282290483231167683";
  TqxImap4MailBoxStore(Item).SaveToFile(Name);
  EXPECT_EQ(ReadFile(Name), FreshInboxExample());
  EXPECT_EQ(DirectoryNames(Temp.Path()), std::vector<std::string>{"imap.dat"});

  try {
    TqxImap4MailBoxStore(Item).LoadFromFile(Temp.Path() + "missing.dat");
    ADD_FAILURE() << "no error";
  } catch (const EqxFileStreamError& E) {
    EXPECT_EQ(std::string(E.what()), "Cannot open file \"" + Temp.Path() + "missing.dat\". No such file or directory");
  }
  try {
    TqxImap4MailBoxStore(Item).SaveToFile(Temp.Path() + "no/such/imap.dat");
    ADD_FAILURE() << "no error";
  } catch (const EqxFileStreamError& E) {
    EXPECT_EQ(std::string(E.what()),
              "Cannot create file \"" + Temp.Path() + "no/such/imap.dat\". No such file or directory");
  }
}

}  // namespace
}  // namespace qx::test
