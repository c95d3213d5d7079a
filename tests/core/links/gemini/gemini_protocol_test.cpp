#include "core/links/gemini/gemini_protocol.h"

#include <gtest/gtest.h>

#include "core/base/json_text.h"

namespace quendra {
namespace {

using nlohmann::json;
namespace GP = GeminiProtocol;

const std::string kBase =
    std::string(GP::apiHost) + "/ws/google.ai.generativelanguage.";

TEST(GeminiProtocolTest, UrlCarriesThePercentEncodedCredential) {
    EXPECT_EQ(GP::apiHost, "wss://generativelanguage.googleapis.com");
    struct Case {
        std::string token;
        Token::Kind kind;
        std::string version;
        std::string url;
    };
    const std::vector<Case> cases = {
        {"a b/c", Token::Kind::apiKey, "v1beta",
         kBase + "v1beta.GenerativeService.BidiGenerateContent?key=a%20b%2Fc"},
        {"-_.!~*'()", Token::Kind::ephemeral, "v1alpha",
         kBase + "v1alpha.GenerativeService.BidiGenerateContentConstrained?access_token=-_.!~*'()"},
        {"x+y=z&%?#:@\"\xC3\xA9\x01", Token::Kind::ephemeral, "v1beta",
         kBase + "v1beta.GenerativeService.BidiGenerateContentConstrained?access_token="
                 "x%2By%3Dz%26%25%3F%23%3A%40%22%C3%A9%01"},
    };
    for (const auto& c : cases) {
        Token token;
        token.token = c.token;
        token.kind = c.kind;
        auto url = GP::buildUrl(token, c.version);
        ASSERT_TRUE(url.has_value()) << c.token;
        EXPECT_EQ(*url, c.url);
    }
}

TEST(GeminiProtocolTest, UrlWithoutTokenFails) {
    for (const auto kind : {Token::Kind::apiKey, Token::Kind::ephemeral}) {
        for (const char* version : {"v1beta", "v1alpha"}) {
            auto url = GP::buildUrl(Token{"", std::nullopt, kind}, version);
            ASSERT_FALSE(url.has_value());
            EXPECT_EQ(url.error(),
                      (LinkError{"getToken() non ha restituito un gettone", std::nullopt, false}));
        }
    }
}

TEST(GeminiProtocolTest, VariantsFallBackInOrder) {
    EXPECT_EQ(GP::compatVariants(Token::Kind::apiKey, false),
              (std::vector<GeminiVariant>{{"v1beta", true, true, true},
                                          {"v1beta", true, false, true},
                                          {"v1beta", false, false, true}}));
    EXPECT_EQ(GP::compatVariants(Token::Kind::apiKey, true).size(), 6u);
    EXPECT_EQ(GP::compatVariants(Token::Kind::ephemeral, false).size(), 6u);

    const std::vector<GeminiVariant> expected = {
        {"v1beta", true, true, true},    {"v1beta", true, false, true},
        {"v1beta", false, false, true},  {"v1alpha", true, true, true},
        {"v1alpha", true, false, true},  {"v1alpha", false, false, true},
        {"v1beta", true, true, false},   {"v1beta", true, false, false},
        {"v1beta", false, false, false}, {"v1alpha", true, true, false},
        {"v1alpha", true, false, false}, {"v1alpha", false, false, false},
    };
    EXPECT_EQ(GP::compatVariants(Token::Kind::ephemeral, true), expected);
}

TEST(GeminiProtocolTest, SystemInstructionCarriesTheTrimmedGlossary) {
    EXPECT_EQ(GP::buildSystemInstruction("it", " \n\t\r\n  "), std::nullopt);
    EXPECT_EQ(GP::buildSystemInstruction("it", "\xC2\xA0\xE2\x80\xA8"), std::nullopt);
    EXPECT_EQ(GP::buildSystemInstruction("it", "\n  Ombrix\nQuendra SpA \n"),
              "You are translating live speech into the language \"it\". Keep these names and "
              "terms exactly as written below (glossary):\nOmbrix\nQuendra SpA");
}

TEST(GeminiProtocolTest, SetupHasEveryRequiredMemberAndOnlyTheRequestedOptions) {
    const json setup = GP::buildSetup("", "mimic", "", false, false, false, "h1");
    const json expected = json::parse(R"({"setup":{
        "model":"models/gemini-4-live-translate",
        "generationConfig":{"responseModalities":["AUDIO"],
                            "translationConfig":{"targetLanguageCode":"en","echoTargetLanguage":false}},
        "inputAudioTranscription":{},
        "outputAudioTranscription":{}}})");
    EXPECT_EQ(setup, expected);
    EXPECT_EQ(GP::buildSetup("de", "", "", false, false, false, std::nullopt)["setup"]
                  .contains("speechConfig"),
              false);
}

TEST(GeminiProtocolTest, SetupOptions) {
    const json full = GP::buildSetup("", "Puck", "Ombrix", true, true, true, "h1")["setup"];
    EXPECT_EQ(full["generationConfig"]["speechConfig"],
              json::parse(R"({"voiceConfig":{"prebuiltVoiceConfig":{"voiceName":"Puck"}}})"));
    EXPECT_EQ(full["generationConfig"]["translationConfig"]["echoTargetLanguage"], true);
    const std::string instruction = full["systemInstruction"]["parts"][0]["text"];
    EXPECT_EQ(full["systemInstruction"]["parts"].size(), 1u);
    EXPECT_NE(instruction.find("language \"en\"."), std::string::npos);
    EXPECT_EQ(full["sessionResumption"], json::parse(R"({"handle":"h1"})"));
    EXPECT_EQ(full["contextWindowCompression"], json::parse(R"({"slidingWindow":{}})"));

    const json noHandle = GP::buildSetup("fr", "mimic", "", false, true, false, std::nullopt)["setup"];
    EXPECT_EQ(noHandle["sessionResumption"], json::object());
    EXPECT_FALSE(noHandle.contains("contextWindowCompression"));
    EXPECT_FALSE(noHandle.contains("systemInstruction"));
}

TEST(GeminiProtocolTest, ClientAudioMessages) {
    const std::vector<std::int16_t> samples = {1, -2};
    EXPECT_EQ(jsonString(GP::buildAudio(samples)),
              R"({"realtimeInput":{"audio":{"data":"AQD+/w==","mimeType":"audio/pcm;rate=16000"}}})");
    EXPECT_EQ(jsonString(GP::buildAudioStreamEnd()), R"({"realtimeInput":{"audioStreamEnd":true}})");
}

TEST(GeminiProtocolTest, ParseDuration) {
    struct Case {
        const char* json;  // nullptr: no value
        std::optional<double> ms;
    };
    const std::vector<Case> cases = {
        {nullptr, std::nullopt},
        {R"("12.5s")", 12500},
        {R"(" \t3s  ")", 3000},
        {R"("0.0004s")", 0},
        {R"("0.0005s")", 1},
        {R"("-0.0015s")", -2},
        {R"("+2s")", 2000},
        {R"("12.5")", std::nullopt},
        {R"("12.5S")", std::nullopt},
        {R"("s")", std::nullopt},
        {R"("1 s")", std::nullopt},
        {R"("abcs")", std::nullopt},
        {"2", 2000},
        {"0.25", 250},
        {R"({"seconds":"7","nanos":500000000})", 7500},
        {R"({"seconds":3})", 3000},
        {R"({"seconds":" 7"})", 0},
        {R"({"seconds":"1e999","nanos":"x"})", 0},
        {R"({"seconds":true,"nanos":1500000})", 1.5},
        {"{}", 0},
        {"true", std::nullopt},
        {"null", std::nullopt},
        {"[1]", std::nullopt},
    };
    for (const auto& c : cases) {
        const json value = c.json ? json::parse(c.json) : json();
        EXPECT_EQ(GP::parseDuration(value), c.ms) << (c.json ? c.json : "none");
    }
}

TEST(GeminiProtocolTest, RedactHidesCredentials) {
    struct Case {
        std::string in;
        std::string out;
    };
    const std::vector<Case> cases = {
        {"wss://h/p?key=abc&x=1", "wss://h/p?key=***&x=1"},
        {"u?a=1&ACCESS_TOKEN=q", "u?a=1&ACCESS_TOKEN=***"},
        {"?access_token=a\"b", "?access_token=***\"b"},
        {"?Key=a b", "?Key=*** b"},
        {"Token  xyz.1/2", "Token  ***"},
        {"token xyz", "token xyz"},
        {"no secrets", "no secrets"},
        {"Token\tab-c ?key=1&access_token=2", "Token\t*** ?key=***&access_token=***"},
    };
    for (const auto& c : cases) EXPECT_EQ(GP::redact(c.in), c.out) << c.in;
}

TEST(GeminiProtocolTest, RedactHidesAnApiKeyInTheEndpoint) {
    // A Gemini API key as Google issues them: "AIza" and 35 characters of [A-Za-z0-9_-].
    const std::string key = "AIzaSyD-9tSrke72PouQMnMX-a7eZSW0jkFMBWY";
    const auto url = GP::buildUrl(Token{key, std::nullopt, Token::Kind::apiKey}, "v1beta");
    ASSERT_TRUE(url.has_value());
    const std::string line = "connessione fallita: " + *url + ": 403 Forbidden";
    const std::string shown = GP::redact(line);
    EXPECT_EQ(shown.find("AIza"), std::string::npos) << shown;
    EXPECT_NE(shown.find("BidiGenerateContent?key=*** 403 Forbidden"), std::string::npos) << shown;
}

TEST(GeminiProtocolTest, RedactCopesWithLongAndInvalidText) {
    std::string line(1 << 20, 'a');
    line.replace(10, 9, "?key=sec ");
    line += "\xFF\xFE?access_token=";
    line += std::string(1 << 20, 'z');
    const std::string out = GP::redact(line);
    EXPECT_EQ(out.find("sec"), std::string::npos);
    EXPECT_EQ(out.find("zzz"), std::string::npos);
    EXPECT_TRUE(out.ends_with("?access_token=***"));
    EXPECT_EQ(out.size(), (1u << 20) + 16 + 3);

    std::string tokens;
    for (int i = 0; i < 100000; ++i) tokens += "Token ";
    // Each credential match swallows the next word: every pair "Token Token " becomes "Token *** ".
    EXPECT_EQ(GP::redact(tokens).size(), tokens.size() - 100000);
}

}  // namespace
}  // namespace quendra
