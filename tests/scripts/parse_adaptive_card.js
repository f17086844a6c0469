// Parses the Adaptive Card of a Teams Workflows message with Microsoft's
// adaptivecards package and fails on any parse or validation event.
// Usage: node parse_adaptive_card.js MODULE_DIR MESSAGE_FILE
const fs = require('fs');
const path = require('path');
const AC = require(path.join(process.argv[2], 'adaptivecards', 'dist', 'adaptivecards.js'));

const message = JSON.parse(fs.readFileSync(process.argv[3], 'utf8'));
const content = message.attachments[0].content;
const card = new AC.AdaptiveCard();
const context = new AC.SerializationContext();
card.parse(content, context);
const problems = [];
for (let i = 0; i < context.eventCount; i++) problems.push(context.getEventAt(i).message);
const validation = card.validateProperties();
for (const e of validation.validationEvents) problems.push(e.message);
if (problems.length) {
    console.log('PROBLEMS ' + problems.join(' | '));
    process.exit(1);
}
console.log('OK ' + card.getItemCount() + ' items');
