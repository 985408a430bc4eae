// The page's catalogues (www/src/messages*.ts), run under node (www.Unit):
// every language has every message of the English one, of the same kind,
// with the same placeholders and every plural form its language counts by;
// and the page's language is picked from the choice and the browser.
import assert from "node:assert/strict";
import { test } from "node:test";
import { Catalogue, Entry, Language, languages, pickLanguage } from "../../../www/src/messages";

type Forms = Record<string, string>;

const english = languages.find((l) => l.code === "en")!.messages;
const translations = languages.filter((l) => l.code !== "en");

const placeholders = (text: string): string[] => [...new Set([...text.matchAll(/\{(\w+)\}/g)].map((m) => m[1]))].sort();
const forms = (entry: Entry): string[] => (typeof entry === "string" ? [entry] : Object.values(entry));
const englishPlaceholders = (entry: Entry): string[] => [...new Set(forms(entry).flatMap(placeholders))].sort();

// A plural form that stands for one number only ("two" in Arabic is 2 and
// nothing else) may name it in words and leave {n} out.
function singleNumberCategories(code: string): Set<string> {
  const rules = new Intl.PluralRules(code);
  const seen = new Map<string, number>();
  for (let i = 0; i <= 1000; i++) {
    const c = rules.select(i);
    seen.set(c, (seen.get(c) ?? 0) + 1);
  }
  return new Set([...seen].filter(([, k]) => k === 1).map(([c]) => c));
}

// Every fault of one language, as lines a translator can act on.
function problemsOf(language: Pick<Language, "code" | "messages">, reference: Catalogue = english): string[] {
  const { code, messages: catalogue } = language;
  const order = ["zero", "one", "two", "few", "many", "other"];
  const named: string[] = new Intl.PluralRules(code).resolvedOptions().pluralCategories;
  const categories = order.filter((c) => named.includes(c));
  const single = singleNumberCategories(code);
  const missing = Object.keys(reference).filter((k) => !(k in catalogue));
  const extra = Object.keys(catalogue).filter((k) => !(k in reference));
  const out: string[] = [];
  if (missing.length) out.push(`${code} lacks ${missing.length}: ${missing.join(", ")}`);
  if (extra.length) out.push(`${code} has keys English has not: ${extra.join(", ")}`);
  for (const [key, source] of Object.entries(reference)) {
    const entry = catalogue[key];
    if (entry === undefined) continue;
    if (typeof entry !== typeof source) {
      out.push(`${code} ${key}: ${typeof source === "string" ? "a plain text" : "plural forms"} in English, not here`);
      continue;
    }
    const wanted = englishPlaceholders(source);
    if (typeof entry === "string") {
      if (placeholders(entry).join() !== wanted.join())
        out.push(`${code} ${key}: placeholders {${placeholders(entry).join("} {")}}, English has {${wanted.join("} {")}}`);
      continue;
    }
    const plural = entry as Forms;
    const absent = categories.filter((c) => plural[c] === undefined);
    if (absent.length) out.push(`${code} ${key}: lacks the plural forms ${absent.join(", ")}`);
    const unknown = Object.keys(plural).filter((c) => !categories.includes(c));
    if (unknown.length) out.push(`${code} ${key}: plural forms ${unknown.join(", ")} its language has not`);
    for (const c of categories) {
      if (plural[c] === undefined) continue;
      const got = placeholders(plural[c]);
      const need = single.has(c) ? wanted.filter((p) => p !== "n") : wanted;
      const lacking = need.filter((p) => !got.includes(p));
      const foreign = got.filter((p) => !wanted.includes(p));
      if (lacking.length || foreign.length)
        out.push(`${code} ${key} (${c}): placeholders {${got.join("} {")}}, English has {${wanted.join("} {")}}`);
    }
  }
  return out;
}

test("English's plural messages have its two forms and one set of placeholders", () => {
  const faults = Object.entries(english)
    .filter(([, e]) => typeof e !== "string")
    .filter(([, e]) => {
      const f = e as Forms;
      return Object.keys(f).sort().join() !== "one,other" || placeholders(f.one).join() !== placeholders(f.other).join();
    })
    .map(([k]) => k);
  assert.deepEqual(faults, []);
});

test("every catalogue has every English message with the same placeholders and its plural forms", () => {
  assert.ok(translations.length >= 2, "the page ships at least two languages besides English");
  assert.ok(translations.some((l) => l.dir === "rtl"), "one language is written right to left");
  const problems = translations.flatMap((l) => problemsOf(l));
  assert.equal(problems.length, 0, "\n" + problems.join("\n"));
});

test("the checks above find what a translator can get wrong", () => {
  const reference: Catalogue = {
    "app.title": "Files",
    "list.label": "Contents of {folder}",
    "n.files": { one: "{n} file", other: "{n} files" },
    "jobs.progress": "{done} of {total}",
    "list.count": { one: "{n} entry", other: "{n} entries" },
  };
  const broken = {
    code: "ar",
    messages: {
      "list.label": "محتويات",
      "n.files": { one: "ملف واحد", other: "{n} ملف" },
      "jobs.progress": { other: "{done} / {total}" },
      "list.count": { zero: "لا عناصر", one: "عنصر واحد", two: "عنصران", few: "{n} عناصر", many: "{count} عنصرًا", other: "{n} عنصر" },
      "no.such": "x",
    },
  };
  assert.deepEqual(problemsOf(broken, reference), [
    "ar lacks 1: app.title",
    "ar has keys English has not: no.such",
    "ar list.label: placeholders {}, English has {folder}",
    "ar n.files: lacks the plural forms zero, two, few, many",
    "ar jobs.progress: a plain text in English, not here",
    "ar list.count (many): placeholders {count}, English has {n}",
  ]);
});

test("the page's language: the choice, else the browser's first known, else English", () => {
  const cases: [string | null, string[], string, string][] = [
    // choice, browser's languages, language, locale
    [null, ["de-AT", "en"], "de", "de-AT"],
    ["auto", ["fr-FR", "ar-EG", "de"], "ar", "ar-EG"],
    [null, ["fr", "it"], "en", "en"],
    [null, [], "en", "en"],
    ["de", ["en-GB"], "de", "de"],
    ["ar", ["de-CH", "ar-MA"], "ar", "ar-MA"],
    ["en", ["en-GB", "de"], "en", "en-GB"],
    ["xx", ["de-DE"], "de", "de-DE"],
    [null, ["DE-de"], "de", "de-DE"],
    [null, ["de-!!", "ar"], "de", "de"],
  ];
  for (const [choice, browser, language, locale] of cases) {
    const got = pickLanguage(choice, browser);
    assert.deepEqual([got.language.code, got.locale], [language, locale], JSON.stringify([choice, browser]));
  }
});
