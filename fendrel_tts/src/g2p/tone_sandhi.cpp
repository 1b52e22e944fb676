/*
 * Adjusts the tones of one segmented word. Syllables carry their tone as a final digit, 5 being
 * neutral, and modified_tone rewrites those digits in place through four rule sets in a fixed
 * order: 不, 一, the neutral tone, then neighbouring third tones. Each set sees what the ones before
 * it changed. The last two also use split_word, which has the phrase segmenter divide the word in
 * two. Rules index syllables by character position, and since the two counts may differ, they
 * check the syllable count before touching an entry.
 */
#include "fendrel_tts/src/g2p/tone_sandhi.h"

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <span>

#include <unicode/uchar.h>

#include "fendrel_tts/src/g2p/v11.h"
#include "fendrel_tts/src/g2p/word_set.h"
#include "fendrel_tts/src/text.h"
#include "fendrel_tts/src/zh/numerals.h"

namespace fendrel_tts::g2p::v11 {

namespace {

// Words that keep every tone through the neutral-tone rules.
constexpr WordSet full_tone_words{std::to_array<std::string_view>({
    "男子",     "女子", "分子", "原子", "量子", "莲子", "石子", "瓜子", "电子",     "人人",
    "虎虎",     "幺幺", "干嘛", "学子", "哈哈", "数数", "袅袅", "局地", "以下",     "娃哈哈",
    "花花草草", "留得", "耕地", "想想", "熙熙", "攘攘", "卵子", "死死", "冉冉",     "恳恳",
    "佼佼",     "吵吵", "打打", "考考", "整整", "莘莘", "落地", "算子", "家家户户", "青青",
})};

// Two-character words whose second syllable is neutral.
constexpr WordSet neutral_tone_words{std::to_array<std::string_view>({
    "麻烦", "麻利", "鸳鸯", "高粱", "骨头", "骆驼", "马虎", "首饰", "馒头", "馄饨", "风筝", "难为", "队伍", "阔气",
    "闺女", "门道", "锄头", "铺盖", "铃铛", "铁匠", "钥匙", "里脊", "里头", "部分", "那么", "道士", "造化", "迷糊",
    "连累", "这么", "这个", "运气", "过去", "软和", "转悠", "踏实", "跳蚤", "跟头", "趔趄", "财主", "豆腐", "讲究",
    "记性", "记号", "认识", "规矩", "见识", "裁缝", "补丁", "衣裳", "衣服", "衙门", "街坊", "行李", "行当", "蛤蟆",
    "蘑菇", "薄荷", "葫芦", "葡萄", "萝卜", "荸荠", "苗条", "苗头", "苍蝇", "芝麻", "舒服", "舒坦", "舌头", "自在",
    "膏药", "脾气", "脑袋", "脊梁", "能耐", "胳膊", "胭脂", "胡萝", "胡琴", "胡同", "聪明", "耽误", "耽搁", "耷拉",
    "耳朵", "老爷", "老实", "老婆", "戏弄", "将军", "翻腾", "罗嗦", "罐头", "编辑", "结实", "红火", "累赘", "糨糊",
    "糊涂", "精神", "粮食", "簸箕", "篱笆", "算计", "算盘", "答应", "笤帚", "笑语", "笑话", "窟窿", "窝囊", "窗户",
    "稳当", "稀罕", "称呼", "秧歌", "秀气", "秀才", "福气", "祖宗", "砚台", "码头", "石榴", "石头", "石匠", "知识",
    "眼睛", "眯缝", "眨巴", "眉毛", "相声", "盘算", "白净", "痢疾", "痛快", "疟疾", "疙瘩", "疏忽", "畜生", "生意",
    "甘蔗", "琵琶", "琢磨", "琉璃", "玻璃", "玫瑰", "玄乎", "狐狸", "状元", "特务", "牲口", "牙碜", "牌楼", "爽快",
    "爱人", "热闹", "烧饼", "烟筒", "烂糊", "点心", "炊帚", "灯笼", "火候", "漂亮", "滑溜", "溜达", "温和", "清楚",
    "消息", "浪头", "活泼", "比方", "正经", "欺负", "模糊", "槟榔", "棺材", "棒槌", "棉花", "核桃", "栅栏", "柴火",
    "架势", "枕头", "枇杷", "机灵", "本事", "木头", "木匠", "朋友", "月饼", "月亮", "暖和", "明白", "时候", "新鲜",
    "故事", "收拾", "收成", "提防", "挖苦", "挑剔", "指甲", "指头", "拾掇", "拳头", "拨弄", "招牌", "招呼", "抬举",
    "护士", "折腾", "扫帚", "打量", "打算", "打扮", "打听", "打发", "扎实", "扁担", "戒指", "懒得", "意识", "意思",
    "悟性", "怪物", "思量", "怎么", "念头", "念叨", "别人", "快活", "忙活", "志气", "心思", "得罪", "张罗", "弟兄",
    "开通", "应酬", "庄稼", "干事", "帮手", "帐篷", "希罕", "师父", "师傅", "巴结", "巴掌", "差事", "工夫", "岁数",
    "屁股", "尾巴", "少爷", "小气", "小伙", "将就", "对头", "对付", "寡妇", "家伙", "客气", "实在", "官司", "学问",
    "字号", "嫁妆", "媳妇", "媒人", "婆家", "娘家", "委屈", "姑娘", "姐夫", "妯娌", "妥当", "妖精", "奴才", "女婿",
    "头发", "太阳", "大爷", "大方", "大意", "大夫", "多少", "多么", "外甥", "壮实", "地道", "地方", "在乎", "困难",
    "嘴巴", "嘱咐", "嘟囔", "嘀咕", "喜欢", "喇嘛", "喇叭", "商量", "唾沫", "哑巴", "哈欠", "哆嗦", "咳嗽", "和尚",
    "告诉", "告示", "含糊", "吓唬", "后头", "名字", "名堂", "合同", "吆喝", "叫唤", "口袋", "厚道", "厉害", "千斤",
    "包袱", "包涵", "匀称", "勤快", "动静", "动弹", "功夫", "力气", "前头", "刺猬", "刺激", "别扭", "利落", "利索",
    "利害", "分析", "出息", "凑合", "凉快", "冷战", "冤枉", "冒失", "养活", "关系", "先生", "兄弟", "便宜", "使唤",
    "佩服", "作坊", "体面", "位置", "似的", "伙计", "休息", "什么", "人家", "亲戚", "亲家", "交情", "云彩", "事情",
    "买卖", "主意", "丫头", "丧气", "两口", "东西", "东家", "世故", "不由", "下水", "下巴", "上头", "上司", "丈夫",
    "丈人", "一辈", "那个", "菩萨", "父亲", "母亲", "咕噜", "邋遢", "费用", "冤家", "甜头", "介绍", "荒唐", "大人",
    "泥鳅", "幸福", "熟悉", "计划", "扑腾", "蜡烛", "姥爷", "照顾", "喉咙", "吉他", "弄堂", "蚂蚱", "凤凰", "拖沓",
    "寒碜", "糟蹋", "倒腾", "报复", "逻辑", "盘缠", "喽啰", "牢骚", "咖喱", "扫把", "惦记",
})};

// The strings from here to before_ge are sets of single characters for in(); only membership
// counts, so order and repeats do not matter.
constexpr std::u32string_view modal_particles = U"吧呢啊呐噻嘛吖嗨呐哦哒滴哩哟喽啰耶喔诶";
constexpr std::u32string_view structural_particles = U"的地得";
constexpr std::u32string_view aspect_particles = U"了着过";
constexpr std::u32string_view noun_suffixes = U"们子";
constexpr std::u32string_view locatives = U"上下";
constexpr std::u32string_view directional_complements = U"来去";
constexpr std::u32string_view directions = U"上下进出回过起开";
constexpr std::u32string_view before_ge = U"几有两半多各整每做是";

bool in(std::u32string_view set, char32_t c)
{
    return set.find(c) != std::u32string_view::npos;
}

bool is_one_of(std::string_view tag, std::initializer_list<std::string_view> tags)
{
    return std::find(tags.begin(), tags.end(), tag) != tags.end();
}

std::u32string code_points(std::string_view text)
{
    std::u32string out;
    for (const internal::Scalar& c : internal::scalars(text))
        out += c.value;
    return out;
}

std::string utf8(std::u32string_view text)
{
    std::string out;
    for (const char32_t c : text)
        internal::append_utf8(out, c);
    return out;
}

bool ends_in(std::string_view syllable, char digit)
{
    return !syllable.empty() && syllable.back() == digit;
}

bool all_in_3(std::span<const std::string> syllables)
{
    return std::all_of(syllables.begin(), syllables.end(), [](const std::string& s) { return ends_in(s, '3'); });
}

void set_tone(std::string& syllable, char digit)
{
    // Replaces a final digit or, where there is none, adds one: ma3 and ma both become ma5 when
    // digit is 5.
    if (!syllable.empty() && syllable.back() >= '0' && syllable.back() <= '9')
        syllable.back() = digit;
    else
        syllable += digit;
}

void set_last_tone(std::vector<std::string>& syllables, char digit)
{
    if (!syllables.empty())
        set_tone(syllables.back(), digit);
}

// Numeric in Unicode's sense: a decimal digit, a letter number or another number.
bool is_numeric(char32_t c)
{
    switch (u_charType(static_cast<UChar32>(c))) {
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
        return true;
    default:
        return false;
    }
}

bool reads_as_number(std::string_view text)
{
    const auto value = zh::parse_integer(text);
    return value && *value >= std::numeric_limits<std::int32_t>::min() &&
           *value <= std::numeric_limits<std::int32_t>::max();
}

// A listed neutral-tone word, or a word ending in one.
bool neutral_tone_word(std::u32string_view word)
{
    // The suffix test lets longer words match, so 大姑娘 counts through 姑娘. The length check keeps
    // the subtraction from wrapping on shorter words.
    return neutral_tone_words.contains(utf8(word)) ||
           (word.size() >= 2 && neutral_tone_words.contains(utf8(word.substr(word.size() - 2))));
}

void bu_sandhi(std::u32string_view word, std::vector<std::string>& syllables)
{
    // 不 between two characters turns neutral, as in 看不懂, and the fourth-tone rule below is not
    // tried.
    if (word.size() == 3 && word[1] == U'不') {
        if (syllables.size() >= 2)
            set_tone(syllables[1], '5');
        return;
    }
    // 不 before a fourth tone takes the second: 不怕 goes from bu4 pa4 to bu2 pa4. Writing the bound
    // as i + 1 avoids wrap-around on an empty word, and a final 不 is left as it is.
    for (std::size_t i = 0; i + 1 < word.size(); ++i) {
        if (word[i] == U'不' && i + 1 < syllables.size() && ends_in(syllables[i + 1], '4'))
            set_tone(syllables[i], '2');
    }
}

void yi_sandhi(std::string_view text, std::u32string_view word, std::vector<std::string>& syllables)
{
    if (word.find(U'一') == std::u32string_view::npos)
        return;
    // A number keeps its 一: one made of numeric characters only, or one the numerals read.
    const auto other = std::find_if(word.begin(), word.end(), [](char32_t c) { return c != U'一' && !is_numeric(c); });
    // Unicode classes 一 as a letter, so is_numeric alone would not accept it and the search above
    // tests for it separately.
    if (other == word.end() || reads_as_number(text))
        return;

    // In a doubled pattern such as 看一看 the middle 一 is neutral.
    if (word.size() == 3 && word[1] == U'一' && word[0] == word[2]) {
        if (syllables.size() >= 2)
            set_tone(syllables[1], '5');
        return;
    }
    // An ordinal keeps the first tone; without this return, 第一次 would get yi2 from the loop,
    // because ci4 follows.
    if (word.starts_with(U"第一")) {
        if (syllables.size() >= 2)
            set_tone(syllables[1], '1');
        return;
    }
    for (std::size_t i = 0; i + 1 < word.size(); ++i) {
        if (word[i] != U'一' || i + 1 >= syllables.size())
            continue;
        // The following tone decides: 一段 has duan4 next and becomes yi2, 一天 has tian1 next and
        // becomes yi4. Before a punctuation mark 一 stays as it was.
        const std::string& next = syllables[i + 1];
        if (ends_in(next, '4') || ends_in(next, '5'))
            set_tone(syllables[i], '2');
        else if (punctuation_marks.find(utf8(word.substr(i + 1, 1))) == std::string_view::npos)
            set_tone(syllables[i], '4');
    }
}

void neutral_sandhi(std::string_view text, std::u32string_view word, std::string_view tag,
                    std::vector<std::string>& syllables)
{
    // Without this exit 男子 tagged n would lose the tone of 子 to the suffix rule below.
    if (word.empty() || full_tone_words.contains(text))
        return;
    const bool content_tag = tag.starts_with('n') || tag.starts_with('v') || tag.starts_with('a');
    // A repeated character turns neutral under tags starting with n, v or a, so 奶奶 tagged n gets
    // nai3 nai5. The chain below still runs afterwards.
    for (std::size_t i = 1; i < word.size() && i < syllables.size(); ++i) {
        if (word[i] == word[i - 1] && content_tag)
            set_tone(syllables[i], '5');
    }

    const char32_t last = word.back();
    // Only the first 个 in the word is looked at.
    const std::size_t ge = word.find(U'个');
    // Each rule keeps its own branch, in the order the rules apply, though several end alike.
    // NOLINTNEXTLINE(bugprone-branch-clone)
    if (in(modal_particles, last) || in(structural_particles, last)) {
        set_last_tone(syllables, '5');
    } else if (word.size() == 1 && in(aspect_particles, last) && is_one_of(tag, {"ul", "uz", "ug"})) {
        set_last_tone(syllables, '5');
    } else if (word.size() > 1 && ((in(noun_suffixes, last) && is_one_of(tag, {"n", "r"})) ||
                                   (in(locatives, last) && is_one_of(tag, {"f", "l", "s"})) ||
                                   (in(directional_complements, last) && in(directions, word[word.size() - 2])))) {
        // Examples are 桌子 tagged n, 桌上 tagged s, and 上来 under any tag, since 上 is in directions.
        set_last_tone(syllables, '5');
    } else if (ge != std::u32string_view::npos && ge >= 1 &&
               (reads_as_number(utf8(word.substr(0, ge))) || in(before_ge, word[ge - 1]))) {
        // Sets the syllable of 个 itself, not the last one: in 几个月 that is index 1, and yue4 stays.
        if (ge < syllables.size())
            set_tone(syllables[ge], '5');
    } else if (word == U"个") {
        set_last_tone(syllables, '5');
    } else if (neutral_tone_word(word)) {
        set_last_tone(syllables, '5');
    }

    // The two parts are tested on their own, even after a branch above applied, so a listed word
    // inside a compound still counts. If the first part is 月亮, k is 2 and syllables[1] turns
    // neutral.
    const auto [first, second] = split_word(text);
    const std::u32string head = code_points(first);
    const std::size_t k = head.size();
    if (neutral_tone_word(head) && k >= 1 && syllables.size() >= k)
        set_tone(syllables[k - 1], '5');
    if (neutral_tone_word(code_points(second)) && syllables.size() > k)
        set_last_tone(syllables, '5');
}

void third_tone_sandhi(std::string_view text, std::u32string_view word, std::vector<std::string>& syllables)
{
    if (word.size() == 2) {
        // 你好 goes from ni3 hao3 to ni2 hao3. The empty test is needed because all_in_3 holds for
        // no syllables.
        if (!syllables.empty() && all_in_3(syllables))
            set_tone(syllables[0], '2');
        return;
    }
    // Four characters are treated as two pairs, so four third tones come out as 2 3 2 3.
    if (word.size() == 4) {
        if (syllables.size() < 2)
            return;
        if (ends_in(syllables[0], '3') && ends_in(syllables[1], '3'))
            set_tone(syllables[0], '2');
        if (syllables.size() > 2 && all_in_3(std::span(syllables).subspan(2)))
            set_tone(syllables[2], '2');
        return;
    }
    if (word.size() != 3)
        return;
    const std::size_t k = code_points(split_word(text).first).size();
    // The spans below take k syllables from the front, which is undefined when there are fewer.
    if (syllables.size() < k)
        return;
    if (all_in_3(syllables)) {
        if (syllables.size() < 2)
            return;
        // With three third tones, a 2+1 split gives 2 2 3 and a 1+2 split gives 3 2 3. An
        // undivided word has k = 3 and keeps its tones.
        if (k == 2)
            set_tone(syllables[0], '2');
        if (k == 1 || k == 2)
            set_tone(syllables[1], '2');
        return;
    }
    const std::span<std::string> all(syllables);
    const std::span<std::string> head = all.first(k);
    const std::span<std::string> tail = all.subspan(k);
    // From here at least one syllable is not third tone, so each two-syllable part is handled as a
    // pair of its own.
    if (head.size() == 2 && all_in_3(head))
        set_tone(head[0], '2');
    if (tail.size() == 2 && all_in_3(tail))
        set_tone(tail[0], '2');
    // Applies the rule across the split: 好 and 喜欢 with hao3 xi3 huan5 become hao2 xi3 huan5.
    if (!tail.empty() && !all_in_3(tail) && ends_in(tail[0], '3') && !head.empty() && ends_in(head.back(), '3'))
        set_tone(head.back(), '2');
}

// Whether some character of the text begins at byte at (or at is its end).
bool on_boundary(std::string_view text, std::size_t at)
{
    if (at == text.size())
        return true;
    for (const internal::Scalar& c : internal::scalars(text)) {
        if (c.begin == at)
            return true;
        if (c.begin > at)
            return false;
    }
    return false;
}

} // namespace

void modified_tone(std::string_view word, std::string_view tag, std::vector<std::string>& syllables)
{
    // The order matters: 椅子 tagged n has its zi3 made zi5 by neutral_sandhi, so third_tone_sandhi
    // no longer sees two third tones and yi3 stays. An empty word changes nothing.
    const std::u32string chars = code_points(word);
    bu_sandhi(chars, syllables);
    yi_sandhi(word, chars, syllables);
    neutral_sandhi(word, chars, tag, syllables);
    third_tone_sandhi(word, chars, syllables);
}

std::pair<std::string_view, std::string_view> split_word(std::string_view word)
{
    const std::vector<std::string_view> subs = phrase_segmenter().cut_for_search(word);
    if (subs.empty())
        return {word, {}};
    std::string_view shortest = subs.front();
    std::size_t shortest_chars = internal::scalars(shortest).size();
    for (const std::string_view sub : subs) {
        const std::size_t chars = internal::scalars(sub).size();
        // The strict comparison keeps the earliest of equally short sub-words.
        if (chars < shortest_chars) {
            shortest = sub;
            shortest_chars = chars;
        }
    }
    // When the segmenter gives just the word itself, this branch returns it whole with an empty
    // second part.
    if (word.starts_with(shortest))
        return split_at_char(word, shortest_chars);
    // The sub-word's length in bytes cut off the end, or in characters where bytes would cut
    // inside one.
    const std::size_t cut = word.size() - shortest.size();
    if (on_boundary(word, cut))
        return {word.substr(0, cut), shortest};
    return {split_at_char(word, internal::scalars(word).size() - shortest_chars).first, shortest};
}

std::pair<std::string_view, std::string_view> split_at_char(std::string_view text, std::size_t n)
{
    // n counts characters, not bytes: 第一名 with n = 1 splits at byte 3. An n past the end gives the
    // whole text and an empty rest.
    std::size_t at = 0;
    for (std::size_t i = 0; i < n && at < text.size(); ++i)
        at = internal::scalar_at(text, at).end;
    return {text.substr(0, at), text.substr(at)};
}

} // namespace fendrel_tts::g2p::v11
