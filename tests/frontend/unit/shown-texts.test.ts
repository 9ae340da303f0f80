// What the page shows of a failure, run through the page's own translator in every
// language: the title of every failure notice, and the notice the page makes of every
// answer the native side can give (the texts of the layers' message tables). Chinese
// left in a language other than Chinese fails; Japanese, which writes kanji, and
// Traditional Chinese must at least not show the source text.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { classifyFailure } from '../../../frontend/src/app/classify';
import { failureTitles, operationFailureTitle, operationLabels } from '../../../frontend/src/app/failure-titles';
import { shownNoticeTexts, type Translate } from '../../../frontend/src/app/notice-text';
import { translateWith, type Dictionary, type LanguageId } from '../../../frontend/src/i18n/languages';
import { readDictionaries, tableTexts } from './message-table-texts';

const dictionaries = readDictionaries();
const languages = Object.keys(dictionaries) as Exclude<LanguageId, 'zh-CN'>[];
const han = /[\u3400-\u9fff]/;

function translator(language: LanguageId): Translate {
  const loaded: Partial<Record<LanguageId, Dictionary>> = { [language]: dictionaries[language], en: dictionaries.en };
  return (text, ...args) => translateWith(language, loaded, text, args);
}

// The texts among `shown` that read as the source text in `language`.
function untranslated(language: LanguageId, pairs: [source: string, shown: string][]): string[] {
  const left: string[] = [];
  for (const [source, shown] of pairs) {
    if (!han.test(source)) continue;
    const chinese = language === 'ja' || language === 'zh-TW' ? shown === source && dictionaries[language][source] !== source : han.test(shown);
    if (chinese) left.push(`${language}: ${source} → ${shown}`);
  }
  return left;
}

test('every failure title reads in every language', () => {
  const titles = [...operationLabels.map(operationFailureTitle), ...failureTitles];
  assert.ok(titles.length > 80, `${titles.length} titles`);
  const left = languages.flatMap((language) => {
    const translate = translator(language);
    return untranslated(
      language,
      titles.map((title) => [title, shownNoticeTexts({ type: 'error', message: title }, translate).title]),
    );
  });
  assert.deepEqual(left, []);
});

// A table text is a whole answer, or the lead of one: a lead that ends in its separator is
// followed by a cause (here another whole answer), after a value put in at its "{}" when it
// has one; a lead that ends in a blank or an
// opening bracket is followed by a number or a path, and is not an answer alone. Lines
// for standard error end in a line feed and never reach the page.
function nativeAnswers(): string[] {
  const texts = tableTexts().map((entry) => entry.text);
  const whole = texts.filter((text) => !/[\s（(：:]$/.test(text) && !/HTTP$/.test(text));
  const cause = '无法生成安全随机数';
  assert.ok(whole.includes(cause));
  // A lead with a value put in at its "{}" (a port, say) and then its cause.
  const led = texts.filter((text) => /[：:]$/.test(text)).map((lead) => `${lead.replace('{}', '45233')}${cause}`);
  return [...whole, ...led];
}

test('the notice made of every native answer reads in every language', () => {
  const answers = nativeAnswers();
  assert.ok(answers.length > 1000, `${answers.length} answers`);
  const left = languages.flatMap((language) => {
    const translate = translator(language);
    const pairs: [string, string][] = [];
    for (const answer of answers) {
      // The title is the operation's (the test above); the description is the answer's.
      const shown = shownNoticeTexts(classifyFailure(answer, '导入配置'), translate);
      if (shown.description !== null) pairs.push([answer, shown.description]);
    }
    return untranslated(language, pairs);
  });
  assert.deepEqual(left.slice(0, 20), [], `${left.length} texts`);
});
