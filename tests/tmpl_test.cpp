/*
 * Tests the HTML template engine. A set is parsed from a name-to-text map with [[ ]] actions, an
 * lng lookup and the tpl, font, if, eq and not functions. Each value is escaped for the context it
 * lands in: text, attribute, address, script or style. Render wraps one template, so every
 * outcome, output or error, is one string to compare. The later tests parse the program's built-in
 * templates from core::res and render the real pages with sample and hostile data. They also check
 * that each local address on a page resolves to a built-in file.
 */
#include "http/tmpl.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

#include <nlohmann/json.hpp>

#include "core/resources.h"

namespace avto::http {
namespace {

using json = nlohmann::json;

// The lookup behind lng: two known keys give Russian texts, and any other key comes back as
// itself, which the "nokey" check relies on.
std::string Lookup(std::string_view key) {
  if (key == "notfound") return "Страница не найдена";
  if (key == "notfoundtext") return "Нет такой страницы.";
  return std::string(key);
}

// Parses one template "t.html" (plus `more`) and runs it with `data`.
std::string Render(const std::string& text, const json& data,
                   std::map<std::string, std::string> more = {}) {
  // The tested text always goes in as "t.html", replacing any entry of that name in more; a tpl
  // reference "x" resolves to "x.html".
  more["t.html"] = text;
  auto set = Templates::Parse(more, Lookup);
  // Errors come back as prefixed text, so a case compares output and errors with one EXPECT_EQ.
  if (!set.ok()) return "PARSE ERROR: " + set.error().Text();
  auto out = set->Execute("t.html", data);
  if (!out.ok()) return "EXEC ERROR: " + out.error().Text();
  return *out;
}

// Closes a script element and opens a new one; used wherever a value must not be able to leave its
// context.
const std::string kScriptBreak = "</script><script>alert(1)</script>";

struct EscapeCase {
  const char* what;
  std::string tmpl;
  json value;
  std::string want;
};

TEST(TmplTest, EscapesEachValueForItsContext) {
  // In text and quoted attributes the special characters become entities (&#34;, &#39;); unquoted
  // attributes also encode space and =, and an empty one becomes ZgotmplZ. A value that begins an
  // address has its scheme checked, ignoring case and leading blanks, and javascript: or data:
  // become #ZgotmplZ. After a literal prefix or inside a query the value is percent-encoded whole,
  // so no scheme can form.
  const EscapeCase cases[] = {
      {"text", "<p>[[.V]]</p>", R"(<b class="x">&'y')",
       "<p>&lt;b class=&#34;x&#34;&gt;&amp;&#39;y&#39;</p>"},
      {"text number and bool", "[[.V]] [[.V]]", 42, "42 42"},
      {"title element", "<title>[[.V]]</title>", kScriptBreak,
       "<title>&lt;/script&gt;&lt;script&gt;alert(1)&lt;/script&gt;</title>"},
      {"double-quoted attribute", R"~(<div title="[[.V]]">)~", R"~(" onmouseover="alert(1))~",
       R"~(<div title="&#34; onmouseover=&#34;alert(1)">)~"},
      {"single-quoted attribute", "<div title='[[.V]]'>", "' onclick='x",
       "<div title='&#39; onclick=&#39;x'>"},
      {"unquoted attribute", "<div class=[[.V]]>", "a onclick=x",
       "<div class=a&#32;onclick&#61;x>"},
      {"empty unquoted attribute", "<img alt=[[.V]] src=x>", "", "<img alt=ZgotmplZ src=x>"},
      {"address prefix", R"(<a href="[[.V]]/assets/x.css">)", "/fleet",
       R"(<a href="/fleet/assets/x.css">)"},
      {"javascript scheme refused", R"(<a href="[[.V]]">)", "javascript:alert(1)",
       R"(<a href="#ZgotmplZ">)"},
      {"scheme test ignores case and blanks", R"(<a href="[[.V]]">)", " JavaScript:alert(1)",
       R"(<a href="#ZgotmplZ">)"},
      {"data scheme refused in src", R"(<img src="[[.V]]">)", "data:text/html,<b>",
       R"(<img src="#ZgotmplZ">)"},
      {"https kept, ampersand escaped", R"(<a href="[[.V]]">)", "https://x.org/a?b=1&c=2",
       R"(<a href="https://x.org/a?b=1&amp;c=2">)"},
      {"unsafe bytes percent-encoded", R"(<a href="[[.V]]">)", "/a b\"c'<d>",
       R"(<a href="/a%20b%22c%27%3Cd%3E">)"},
      {"no scheme built from a literal prefix", R"(<a href="java[[.V]]">)", "script:alert(1)",
       R"(<a href="javascript%3Aalert%281%29">)"},
      {"query value encoded whole", R"(<a href="/s?q=[[.V]]">)", "a&b=c d/e",
       R"(<a href="/s?q=a%26b%3Dc%20d%2Fe">)"},
      {"script value", "<script>var t = [[.V]];</script>", kScriptBreak,
       "<script>var t =  "
       "\"\\u003c/script\\u003e\\u003cscript\\u003ealert(1)\\u003c/script\\u003e\" ;"
       "</script>"},
      {"script number", "<script>var n = [[.V]];</script>", 35, "<script>var n =  35 ;</script>"},
      {"script object", "<script>var o = [[.V]];</script>", json{{"a", "<&>"}},
       "<script>var o =  {\"a\":\"\\u003c\\u0026\\u003e\"} ;</script>"},
      {"script line separators", "<script>var s = [[.V]];</script>", "a\u2028b\u2029c",
       "<script>var s =  \"a\\u2028b\\u2029c\" ;</script>"},
      {"inside a script string", "<script>var s = '[[.V]]';</script>", "';alert(1)//</script>",
       "<script>var s = '\\u0027;alert(1)//\\u003c/script\\u003e';</script>"},
      {"inside a template literal", "<script>var s = `[[.V]]`;</script>", "${alert(1)}`",
       "<script>var s = `\\u0024{alert(1)}\\u0060`;</script>"},
      {"event handler attribute", R"~(<button onclick="go([[.V]])">)~", "\");alert(1);(\"",
       R"~(<button onclick="go( &#34;\&#34;);alert(1);(\&#34;&#34; )">)~"},
      {"style element", R"(<style>:root{--f: "[[.V]]"}</style>)", "\"}</style><script>",
       R"(<style>:root{--f: "\22 \7d \3c \2f style\3e \3c script\3e "}</style>)"},
      {"style attribute", R"(<p style="color: [[.V]]">)", "red;background:url(x)",
       R"(<p style="color: red\3b background\3a url\28 x\29 ">)"},
      {"after a closed script", "<script>var a = 1;</script><p>[[.V]]</p>", "<i>",
       "<script>var a = 1;</script><p>&lt;i&gt;</p>"},
  };
  for (const EscapeCase& c : cases) {
    EXPECT_EQ(Render(c.tmpl, {{"V", c.value}}), c.want) << c.what;
  }
}

TEST(TmplTest, FontGivesTheBuiltInStyleSheet) {
  struct Case {
    std::string family, want;
  } cases[] = {
      {"Open Sans", "open-sans.css"},
      {"PT Sans", "pt-sans.css"},
      {"Noto Sans", "noto-sans.css"},
      {"Roboto", "roboto.css"},
      // Families the program does not carry, and names that try to leave the folder.
      {"Comic Sans", "open-sans.css"},
      {"../../etc/passwd", "open-sans.css"},
      {"", "open-sans.css"},
  };
  // Only the four carried families map to their own sheet; anything else, a path included, falls
  // back to open-sans.css, so the family text never reaches the link.
  for (const Case& c : cases) EXPECT_EQ(FontSheet(c.family), c.want) << c.family;
  // The font function applies FontSheet inside a template.
  EXPECT_EQ(Render(R"(<link href="/assets/fonts/[[font .Font]]">)", {{"Font", "PT Sans"}}),
            R"(<link href="/assets/fonts/pt-sans.css">)");
}

TEST(TmplTest, TplInsertsTrustedHtmlAndNests) {
  std::map<std::string, std::string> more = {
      {"outer.html", "<div>[[tpl \"inner\" .In]]</div>"},
      {"inner.html", "<b>[[.Name]]</b>[[if .More]][[tpl \"leaf\" .]][[end]]"},
      {"leaf.html", "<i>[[.Name]]</i>"},
  };
  // In HTML text tpl's output is inserted as markup, while the fields it renders are still
  // escaped: <x> appears as &lt;x&gt; at both nested levels.
  json data = {{"In", {{"Name", "<x>"}, {"More", true}}}};
  EXPECT_EQ(Render("[[tpl \"outer\" .]]", data, more),
            "<div><b>&lt;x&gt;</b><i>&lt;x&gt;</i></div>");
  // Outside HTML text the output is an ordinary value and escaped as such.
  EXPECT_EQ(Render(R"(<a title="[[tpl "leaf" .]]"></a>)", {{"Name", "n"}}, more),
            R"(<a title="&lt;i&gt;n&lt;/i&gt;"></a>)");
  EXPECT_EQ(Render(R"(<script>var h = [[tpl "leaf" .]];</script>)", {{"Name", "n"}}, more),
            "<script>var h =  \"\\u003ci\\u003en\\u003c/i\\u003e\" ;</script>");

  // A template that includes itself stops with an error instead of overflowing the stack.
  std::string loop = Render("[[tpl \"t\" .]]", json::object());
  // The endless nesting is caught when the template runs, not when it is parsed, since t.html
  // naming itself parses fine.
  EXPECT_NE(loop.find("EXEC ERROR: template: t.html:1: tpl nested deeper than"), std::string::npos)
      << loop;
}

TEST(TmplTest, ConditionsAndFunctions) {
  const struct {
    json value;
    std::string want;
  } truth[] = {{true, "yes"},
               {false, "no"},
               {0, "no"},
               {7, "yes"},
               {"", "no"},
               {"x", "yes"},
               {nullptr, "no"},
               {json::array(), "no"},
               {json::array({1}), "yes"}};
  // false, 0, "", null and an empty array count as false; everything else, a non-empty array
  // included, counts as true.
  for (const auto& t : truth) {
    EXPECT_EQ(Render("[[if .V]]yes[[else]]no[[end]]", {{"V", t.value}}), t.want) << t.value;
  }
  const std::string chain =
      "[[if eq .Mode 0]]service[[else if eq .Mode 1]]server[[else]]desktop[[end]]";
  EXPECT_EQ(Render(chain, {{"Mode", 0}}), "service");
  EXPECT_EQ(Render(chain, {{"Mode", 1}}), "server");
  EXPECT_EQ(Render(chain, {{"Mode", 2}}), "desktop");
  EXPECT_EQ(Render("[[if not .Install]]-[[end]]", {{"Install", false}}), "-");
  // An unknown key renders as the key itself, through Lookup.
  EXPECT_EQ(Render("<h1>[[lng \"notfound\"]]</h1>[[lng \"nokey\"]]", json::object()),
            "<h1>Страница не найдена</h1>nokey");
  // [[.]] renders the whole data; only the first five characters are compared, since the form of
  // the rest is not fixed here.
  EXPECT_EQ(Render("[[.A.B]]|[[.]]", {{"A", {{"B", "deep"}}}}).substr(0, 5), "deep|");
  // [[- and -]] cut all whitespace, newlines included, on their side; a comment action outputs
  // nothing.
  EXPECT_EQ(Render("<p>\n  [[- .V -]]  \n</p>[[/* note */]]", {{"V", "x"}}), "<p>x</p>");
  // A "]]" inside a quoted string does not end the action; a backquoted raw string keeps its
  // quote, which is then escaped as text.
  EXPECT_EQ(Render("[[\"]]\"]] [[`raw\"`]]", json::object()), "]] raw&#34;");
  // Branches may differ inside a tag when both end between attributes.
  EXPECT_EQ(Render(R"(<input [[if .C]]checked[[end]] name="[[.N]]">)", {{"C", true}, {"N", "&"}}),
            R"(<input checked name="&amp;">)");
}

TEST(TmplTest, MissingFieldIsAnExecutionError) {
  // The reported line is the line of the action, 2 here because of the newline before it.
  EXPECT_EQ(Render("<p>\n[[.Nope]]</p>", json::object()),
            "EXEC ERROR: template: t.html:2: no field \".Nope\" in the data");
  // A path through a non-object value gives the same missing-field error, naming the whole path.
  EXPECT_EQ(Render("[[.A.B]]", {{"A", 1}}),
            "EXEC ERROR: template: t.html:1: no field \".A.B\" in the data");
}

TEST(TmplTest, ParseErrorsNameTemplateAndLine) {
  const struct {
    std::string tmpl;
    std::string want;  // the error after "template: t.html:"
  } cases[] = {
      {"a\n[[.X", "2: unclosed action"},
      {"[[nope .X]]", "1: function \"nope\" not defined"},
      {"[[lng]]", "1: wrong number of arguments for lng: want 1 got 0"},
      {"[[tpl \"a\"]]", "1: wrong number of arguments for tpl: want 2 got 1"},
      {"[[.X .Y]]", "1: unexpected \".Y\" after value"},
      {"[[.X!]]", "1: unexpected \"!\" in action"},
      {"[[.X.]]", "1: bad field name \".X.\""},
      {"x\n\n[[end]]", "3: unexpected [[end]]"},
      {"[[else]]", "1: unexpected [[else]]"},
      {"[[if .A]]\nx", "1: unexpected end of template in [[if]]"},
      {"[[if .A]]1[[else]]2[[else]]3[[end]]", "1: [[else]] after [[else]]"},
      {"[[\"abc]]", "1: unclosed action"},
      {"[[/* x ]]", "1: unclosed comment"},
      {"<div [[.A]]>", "1: action in an HTML tag outside an attribute value"},
      {"<div a[[.A]]>", "1: action in an attribute name outside an attribute value"},
      {"<!-- [[.A]] -->", "1: action in an HTML comment"},
      {"<script>// [[.A]]\n</script>", "1: action in a script comment"},
      {"<script>/* [[.A]] */</script>", "1: action in a script comment"},
      {"[[if .A]]<script>[[end]]</script>",
       "1: [[if]] branches end in different contexts: a <script> element and HTML text"},
      {"<p>\n<script>var a = 1;", "2: template ends inside a <script> element"},
      {"<a href=\"x", "1: template ends inside an attribute value"},
      {"[[tpl \"missing\" .]]", "1: no such template \"missing.html\""},
  };
  // Each error starts with "template: t.html:" and the line where the offending construct begins.
  // For an unclosed [[if]] that is the [[if]]'s own line, not where the text ends.
  for (const auto& c : cases) {
    EXPECT_EQ(Render(c.tmpl, json::object()), "PARSE ERROR: template: t.html:" + c.want) << c.tmpl;
  }
}

// The built-in web tree: the fleet module's files over the common ones.
std::optional<std::string_view> WebFile(const std::string& path) {
  // A file in the fleet module's tree takes precedence over a common file with the same path.
  if (auto f = core::res::Get("web/avto/" + path)) return f;
  return core::res::Get("web/common/" + path);
}

Templates BuiltIn() {
  std::map<std::string, std::string> files;
  // The avto tree is read second, so where both trees have a template of one name, the avto text
  // overwrites the common one in the map.
  for (const char* tree : {"web/common/templates/", "web/avto/templates/"}) {
    for (const core::res::Entry& e : core::res::All()) {
      if (e.path.starts_with(tree) && e.path.ends_with(".html")) {
        // Names are kept relative to the templates folder, such as "header.html", which is how
        // Execute and tpl refer to them.
        files[std::string(e.path.substr(std::string_view(tree).size()))] = std::string(e.data);
      }
    }
  }
  auto set = Templates::Parse(files, Lookup);
  EXPECT_TRUE(set.ok()) << set.error().Text();
  // On failure an empty set lets the test go on and report each page as missing.
  return set.ok() ? *set : Templates();
}

// Values for the fields the built-in pages use; Path is the prefix every local address must start
// with.
json Sample() {
  return {{"Title", "Контроль и учёт автотранспорта"},
          {"Mode", 1},
          {"Path", "/fleet"},
          {"Install", true},
          {"Ws", 35},
          {"Module", "avto"},
          {"Domain", "https://avto.example.org"},
          {"App", "avto"},
          {"Version", "800"},
          {"Font", "Open Sans"}};
}

TEST(TmplTest, BuiltInPagesRender) {
  Templates t = BuiltIn();
  for (const char* name :
       {"header.html", "index.html", "login.html", "404.html", "lang.html", "svg-icons.html"}) {
    EXPECT_TRUE(t.Has(name)) << name;
  }
  json data = Sample();
  for (const char* page : {"index.html", "login.html", "404.html"}) {
    auto out = t.Execute(page, data);
    ASSERT_TRUE(out.ok()) << page << ": " << out.error().Text();
    const std::string& html = *out;
    EXPECT_NE(html.find("<html lang=\"ru\">"), std::string::npos) << page;
    EXPECT_NE(html.find("<title>Контроль и учёт автотранспорта</title>"), std::string::npos);
    EXPECT_NE(html.find("/assets/fonts/open-sans.css\""), std::string::npos) << page;

    // Every local address the page names is a file of the built-in tree under Path.
    std::regex ref(R"re((?:href|src)="(/[^"#]*)")re");
    int local = 0;
    for (std::sregex_iterator m(html.begin(), html.end(), ref), end; m != end; ++m) {
      std::string addr = (*m)[1];
      if (addr == "/fleet/") continue;  // the application page itself
      // The address must start with "/fleet/", the sample Path plus a slash; cutting those 7
      // characters gives its path in the built-in tree.
      ASSERT_EQ(addr.rfind("/fleet/", 0), 0u) << page << ": " << addr;
      EXPECT_TRUE(WebFile(addr.substr(7))) << page << ": " << addr;
      ++local;
    }
    // At least ten such addresses per page, so a page whose links all went unmatched cannot pass.
    EXPECT_GE(local, 10) << page;
  }

  std::string index = *t.Execute("index.html", data);
  EXPECT_NE(index.find("id=\"app\""), std::string::npos);
  EXPECT_NE(index.find("var lng = {"), std::string::npos);
  EXPECT_NE(index.find("<symbol id=\"icon-truck-check-outline\""), std::string::npos);
  EXPECT_NE(index.find("WebClient.mountApp("), std::string::npos);
  // Two spaces after the colon and one at the end, because script values are padded by a space on
  // each side, as in the escape cases.
  EXPECT_NE(index.find("qmodule:  \"avto\" "), std::string::npos);
  EXPECT_NE(index.find("ws:  35 "), std::string::npos);

  std::string login = *t.Execute("login.html", data);
  EXPECT_NE(login.find("id=\"login\""), std::string::npos);
  EXPECT_NE(login.find("WebClient.mountLogin("), std::string::npos);
  EXPECT_NE(login.find("install:  true "), std::string::npos);

  std::string notFound = *t.Execute("404.html", data);
  EXPECT_NE(notFound.find("Страница не найдена"), std::string::npos);
  EXPECT_NE(notFound.find("Нет такой страницы."), std::string::npos);
}

TEST(TmplTest, BuiltInPagesResistHostileValues) {
  Templates t = BuiltIn();
  json data = Sample();
  // The hostile values aim at different contexts: title text and script, an address, the address
  // prefix and the font sheet.
  data["Title"] = kScriptBreak;
  data["Module"] = kScriptBreak;
  data["Domain"] = "javascript:alert(1)";
  data["Path"] = "\"><script>alert(1)</script>";
  data["Font"] = "\"}</style><script>alert(1)</script>";
  for (const char* page : {"index.html", "login.html", "404.html"}) {
    auto out = t.Execute(page, data);
    ASSERT_TRUE(out.ok()) << out.error().Text();
    // Passes only if no value got out of its context into a new script element or a javascript:
    // attribute value.
    EXPECT_EQ(out->find("<script>alert(1)"), std::string::npos) << page;
    EXPECT_EQ(out->find("=\"javascript:"), std::string::npos) << page;
  }
}

TEST(TmplTest, WebTreeHasTheServedFiles) {
  for (const char* path :
       {"robots.txt", "favicon.ico", "favicon-16x16.png", "favicon-32x32.png",
        "apple-touch-icon.png", "assets/site.webmanifest", "assets/css/style.css",
        "assets/css/theme.css", "assets/js/axios.min.js", "assets/js/avto800.js",
        "assets/css/avto800.css", "assets/android-chrome-192x192.png",
        "assets/android-chrome-512x512.png", "assets/images/avto-logo.png",
        "assets/images/avto-logo.svg", "assets/images/avtologo.svg"}) {
    EXPECT_TRUE(WebFile(path)) << path;
  }
  // The built-in robots.txt bars every crawler from the whole site.
  EXPECT_EQ(*core::res::Get("web/common/robots.txt"), "User-agent: *\nDisallow: /\n");
  auto manifest = json::parse(*core::res::Get("web/common/assets/site.webmanifest"));
  EXPECT_EQ(manifest["theme_color"], "#FFFFFF");
  EXPECT_EQ(manifest["display"], "standalone");
  ASSERT_EQ(manifest["icons"].size(), 2u);
  for (const auto& icon : manifest["icons"]) {
    std::string src = icon["src"];
    ASSERT_EQ(src.rfind("/assets/", 0), 0u) << src;
    // Icon addresses are site-absolute; dropping the leading "/" gives their path in the built-in
    // tree.
    EXPECT_TRUE(WebFile(src.substr(1))) << src;
  }
}

}  // namespace
}  // namespace avto::http
